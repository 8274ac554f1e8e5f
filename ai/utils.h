// Hand-offs between the AI engine's threads: a blocking first-in first-out
// queue, a counting or binary semaphore and an allocator of small ids. Each
// holds its own lock for the whole of an operation and calls nothing outside
// itself while holding it, so any thread may use them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

// Unbounded queue of elements stored by value. Any number of producers, one
// consumer; elements come out in the order their pushes took the lock.
template <typename T>
class TSQueue {
public:
    // Appends a copy at the back and wakes one waiting consumer.
    void push(const T& value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(value);
        }
        cond_.notify_one();
    }

    // Waits while the queue is empty, then removes the front element.
    T pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return !queue_.empty(); });
        T value = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        room_.notify_all();
        return value;
    }

    // Waits while the queue holds n or more elements, at most `limit`:
    // true once it holds fewer.
    template <typename Rep, typename Period>
    bool wait_below(std::size_t n, std::chrono::duration<Rep, Period> limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return room_.wait_for(lock, limit, [&] { return queue_.size() < n; });
    }

    // Whether the queue holds nothing at this moment.
    bool empty() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty();
    }

    // How many elements the queue holds at this moment.
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }

private:
    std::deque<T> queue_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::condition_variable room_;  // a pop made room
};

// A semaphore on a mutex and a condition variable. A binary one never counts
// above 1. Posting and waiting may happen on different threads.
class TSSemaphore {
public:
    explicit TSSemaphore(int count = 0, bool binary = false) : count_(binary && count > 1 ? 1 : count), binary_(binary) {}

    void post() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (binary_) {
                count_ = 1;
            } else {
                ++count_;
            }
        }
        cond_.notify_one();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return count_ >= 1; });
        take();
    }

    // As wait(), but at most `limit`: false when nothing came to take.
    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cond_.wait_for(lock, limit, [this] { return count_ >= 1; })) return false;
        take();
        return true;
    }

    // As wait(), but false at once when there is nothing to take.
    bool try_wait() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ < 1) return false;
        take();
        return true;
    }

private:
    void take() {
        if (binary_) {
            count_ = 0;
        } else {
            --count_;
        }
    }

    int count_;
    bool binary_;
    std::mutex mutex_;
    std::condition_variable cond_;
};

// Ids from 1 to the top of T; 0 is never an id. Ids are handed out in turn
// round the whole range, skipping those in use, so an id given back is the
// last to be handed out again: a peer still holding a stale id does not meet
// a new task under it until every other id has had its turn.
template <typename T>
class TSIDManager {
public:
    explicit TSIDManager(T first = 1) : counter_(first == 0 ? 1 : first) {}

    // The next id not in use from the counter on (wrapping from the top of T
    // to 1); the counter moves past it. 0 when every id is in use.
    T acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_use_.size() >= std::numeric_limits<T>::max()) return 0;
        for (;;) {
            const T id = counter_;
            counter_ = counter_ == std::numeric_limits<T>::max() ? T{1} : static_cast<T>(counter_ + 1);
            if (in_use_.insert(id).second) return id;
        }
    }

    // Gives an id in use back; any other id is ignored.
    void release(T id) {
        std::lock_guard<std::mutex> lock(mutex_);
        in_use_.erase(id);
    }

private:
    T counter_;  // the next id to try
    std::unordered_set<T> in_use_;
    std::mutex mutex_;
};

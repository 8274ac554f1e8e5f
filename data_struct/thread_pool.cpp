/*
 * Runs a singly linked FIFO of heap tasks on a set of pthread workers that share one mutex and
 * condition variable. thread_pool_add_task appends at tail and wakes one worker. Each worker
 * unlinks head under the lock, then runs and deletes the task outside it. The pool starts with
 * shutdown set, so tasks are refused until init. Destroy sets shutdown, wakes and joins the
 * workers, then frees what is left in the list, after which init can start the pool again.
 */
#include "data_struct/thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "log/log.h"

namespace {
// The list owns a task until a worker unlinks it; from then on the worker runs it and deletes it.
struct thread_pool_task {
    thread_pool_func_t function;
    void* argument;
    thread_pool_task* next;
};

struct thread_pool_t {
    std::mutex lock;  // guards head, tail, shutdown and started
    std::condition_variable notify;
    std::vector<pthread_t> threads;  // only the workers actually started
    thread_pool_task* head = nullptr;
    thread_pool_task* tail = nullptr;
    int thread_count = 0;
    bool shutdown = true;  // not accepting tasks: never started, or destroy has begun
    bool started = false;  // init has run and destroy has not finished
};

// Never destroyed: a late thread_pool_add_task from a link thread during
// shut-down still finds a usable lock and is refused.
thread_pool_t& the_pool() {
    static thread_pool_t& p = *new thread_pool_t;
    return p;
}
// Kept apart from shutdown so callers can read it without taking the pool's lock.
std::atomic<int> thread_pool_running_flag{0};

void* thread_pool_worker(void* arg) {
    auto* p = static_cast<thread_pool_t*>(arg);
    for (;;) {
        thread_pool_task* task;
        {
            std::unique_lock<std::mutex> lk(p->lock);
            while (p->head == nullptr && !p->shutdown) p->notify.wait(lk);
            // Shut-down leaves queued tasks unrun.
            if (p->shutdown) return nullptr;
            task = p->head;
            p->head = task->next;
            if (p->head == nullptr) p->tail = nullptr;
        }
        // Runs without the lock, so other workers and adders carry on; the task's return value is
        // discarded.
        task->function(task->argument);
        delete task;
    }
}
}  // namespace

int thread_pool_init(int count) {
    thread_pool_t& pool = the_pool();
    if (count < 0) {
        SYS_LOGE("thread_pool_init count:%d", count);
        return -1;
    }
    std::lock_guard<std::mutex> lk(pool.lock);
    // started stays true until destroy finishes, so an init during destroy's joins is refused too.
    if (pool.started) {
        SYS_LOGE("thread_pool_init: already running");
        return -1;
    }
    pool.head = pool.tail = nullptr;
    pool.shutdown = false;
    pool.started = true;
    pool.threads.clear();
    pool.threads.reserve(static_cast<size_t>(count));
    int last_err = 0;
    for (int i = 0; i < count; ++i) {
        pthread_t tid;
        const int err = pthread_create(&tid, nullptr, thread_pool_worker, &pool);
        // Only workers that started are recorded, so destroy joins just those. Example: count 4
        // with one failed create returns 3 and logs that failure's error.
        if (err != 0) {
            last_err = err;
            continue;
        }
        pool.threads.push_back(tid);
    }
    pool.thread_count = static_cast<int>(pool.threads.size());
    if (pool.thread_count < count)
        SYS_LOGE("thread_pool_init: %d of %d workers not started: %s", count - pool.thread_count, count,
                 std::strerror(last_err));
    thread_pool_running_flag.store(1);
    SYS_LOGD("thread_pool_init!");
    return pool.thread_count;
}

int thread_pool_add_task(thread_pool_func_t function, void* argument) {
    thread_pool_t& pool = the_pool();
    if (function == nullptr) return -1;
    std::lock_guard<std::mutex> lk(pool.lock);
    if (pool.shutdown) return -1;
    auto* task = new (std::nothrow) thread_pool_task{function, argument, nullptr};
    if (task == nullptr) {
        SYS_LOGE("thread_pool_add_task: no memory");
        return -1;
    }
    // An empty list has both head and tail null, so a null tail means the new task is also the
    // head.
    if (pool.tail == nullptr) pool.head = task;
    else pool.tail->next = task;
    pool.tail = task;
    pool.notify.notify_one();
    return 0;
}

void thread_pool_destroy(void) {
    thread_pool_t& pool = the_pool();
    std::vector<pthread_t> threads;
    {
        std::lock_guard<std::mutex> lk(pool.lock);
        // shutdown is set under this lock, so of several concurrent destroy calls only the first
        // goes on.
        if (!pool.started || pool.shutdown) return;
        thread_pool_running_flag.store(0);
        pool.shutdown = true;
        // The ids are moved out so the joins run without the lock, which workers must take to see
        // shutdown and return.
        threads.swap(pool.threads);
    }
    pool.notify.notify_all();
    for (pthread_t tid : threads) pthread_join(tid, nullptr);

    std::lock_guard<std::mutex> lk(pool.lock);
    // No worker remains to take from the list, so every task still queued is freed here unrun.
    while (pool.head != nullptr) {
        thread_pool_task* t = pool.head;
        pool.head = t->next;
        delete t;
    }
    pool.tail = nullptr;
    pool.thread_count = 0;
    // Cleared last, so init cannot start a new pool while this one is still being torn down.
    pool.started = false;
    SYS_LOGD("thread_pool_destroy!");
}

int get_thread_pool_running_flag(void) { return thread_pool_running_flag.load(); }

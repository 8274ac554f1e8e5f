// The AI tests' bounded wait: polls the condition until it holds or the
// bound has passed; whether it held.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(90)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool wait_until(const std::function<bool()>& done, double seconds) {
    return wait_until(done, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::duration<double>(seconds)));
}

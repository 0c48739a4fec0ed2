// Waiting in tests for what other threads do, with a time-out that only a fault reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tdia::test {

// Looks at the condition every millisecond until it holds; false after the time-out.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds{10}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

}  // namespace tdia::test

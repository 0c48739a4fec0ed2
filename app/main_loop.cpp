/*
 * Calls checkpoint about once per period until stop is set; RequestStop ends a pending wait at
 * once.
 */
#include "app/main_loop.hpp"

namespace tavri::app {

void RequestStop(std::atomic_bool& stop, std::mutex& mutex, std::condition_variable& wake) {
    stop = true;
    { std::lock_guard<std::mutex> passThrough{mutex}; }
    wake.notify_one();
}

void RunMainLoop(std::atomic_bool& stop, std::mutex& mutex, std::condition_variable& wake,
                 std::chrono::nanoseconds period, const std::function<void()>& checkpoint) {
    while (!stop) {
        checkpoint();
        std::unique_lock<std::mutex> lock{mutex};
        if (stop) {
            break;
        }
        wake.wait_until(lock, std::chrono::steady_clock::now() + period);
    }
}

}  // namespace tavri::app

// The supervised main loop of the process and the stop request that ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tavri::app {

// Raises the stop flag and wakes the main loop. Passing through the mutex before notifying means
// the loop is either still before its test of the flag under that mutex, and will see the flag
// there, or already waiting, and will get the notification.
void RequestStop(std::atomic_bool& stop, std::mutex& mutex, std::condition_variable& wake);

// Runs passes until the stop flag is raised: each pass reports the checkpoint, then waits for a
// stop request for at most `period` by the steady clock, so that a clock set back while the
// time is synchronised never delays the next checkpoint. The flag is tested before each pass,
// again under the mutex right before the wait (a request made since the first test has already
// notified, and nobody was waiting for it) and after every return from the wait.
void RunMainLoop(std::atomic_bool& stop, std::mutex& mutex, std::condition_variable& wake,
                 std::chrono::nanoseconds period, const std::function<void()>& checkpoint);

}  // namespace tavri::app

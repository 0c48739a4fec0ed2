// Test support: a latch that a test opens to let a blocked handler go on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tdia::test {

class Gate {
  public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_open = true;
        }
        m_cv.notify_all();
    }
    // False when the gate was still closed after the timeout.
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds{10}) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_cv.wait_for(lock, timeout, [this] { return m_open; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open{false};
};

// Runs the action on a thread of its own while something it has to wait for is held up until
// release opens: true when the action had not returned after the pause. Opens release and waits
// for the action to end either way.
inline bool StillRunningUntilOpened(const std::function<void()>& action, Gate& release,
                                    std::chrono::milliseconds pause = std::chrono::milliseconds{
                                        50}) {
    std::atomic<bool> returned{false};
    std::thread runner{[&] {
        action();
        returned = true;
    }};
    std::this_thread::sleep_for(pause);
    const bool stillRunning = !returned.load();
    release.Open();
    runner.join();
    return stillRunning;
}

}  // namespace tdia::test

// Test support: threads that are joined when the object goes, also when a failed assertion
// leaves the test early, so that no joinable thread ends the test program. The stop function runs
// first, once, to end threads that wait or loop until told.
#pragma once

#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace tdia::test {

class JoinedThreads {
  public:
    explicit JoinedThreads(std::function<void()> stop = {}) : m_stop{std::move(stop)} {}
    ~JoinedThreads() { JoinAll(); }
    JoinedThreads(const JoinedThreads&) = delete;
    JoinedThreads& operator=(const JoinedThreads&) = delete;

    template <class Function>
    void Start(Function&& function) {
        m_threads.emplace_back(std::forward<Function>(function));
    }

    // Stops the threads, then waits for each of them.
    void JoinAll() {
        if (m_stop) {
            std::exchange(m_stop, nullptr)();
        }
        for (auto& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

  private:
    std::function<void()> m_stop;
    std::vector<std::thread> m_threads;
};

}  // namespace tdia::test

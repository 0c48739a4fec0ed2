// Bounded waits for the answers of consumed services. A provided service's handler or a worker
// that needs a peer's answer waits at most a bound, and its owner ends every such wait at once
// when it starts to stop: withdrawing a service waits for its running handlers, so a peer that
// never answers must not be able to hold them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "qm/com/future.h"

namespace tavri::tools {

enum class PeerWaitResult {
    kAnswered,  // the future holds the peer's answer (a value or its exception)
    kTimedOut,  // the bound passed first
    kStopped,   // the owner stopped the waits first, or had stopped them before
};

class PeerWaits {
  public:
    // How long a caller waits for a peer at most unless it names another bound.
    static constexpr std::chrono::milliseconds kDefaultBound{2000};

    PeerWaits() = default;
    // Every wait must have returned: stop the waits and let their callers finish first.
    ~PeerWaits() = default;
    PeerWaits(const PeerWaits&) = delete;
    PeerWaits& operator=(const PeerWaits&) = delete;

    // Ends every running wait at once and makes every later one return kStopped at once.
    void Stop() {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_stopped = true;
        for (const auto& wait : m_running) {
            {
                std::lock_guard<std::mutex> waitLock{wait->mutex};
                wait->stopped = true;
            }
            wait->changed.notify_all();
        }
    }

    bool Stopped() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_stopped;
    }

    // Waits until the future is satisfied, the bound has passed or the waits are stopped. On
    // kAnswered the future is ready and get() gives the answer; otherwise the caller has given
    // the call up and the future is left without state. A late answer only releases what the
    // call held: nothing waits for it any more.
    template <class T>
    PeerWaitResult Wait(qm::com::Future<T>& future,
                        std::chrono::steady_clock::duration bound = kDefaultBound) {
        return WaitInPasses(future, bound, 1, [](int) {});
    }

    // Waits like Wait, for at most the given number of passes of the given length; after each
    // pass that ends without an answer or a stop, calls passTimedOut with the number of passes
    // so far (1, 2, ...), the last one included.
    template <class T, class PassTimedOut>
    PeerWaitResult WaitInPasses(qm::com::Future<T>& future,
                                std::chrono::steady_clock::duration pass, int passes,
                                PassTimedOut&& passTimedOut) {
        auto wait = std::make_shared<RunningWait>();
        // The continuation runs on the thread that satisfies the future, perhaps after this wait
        // has given up: it holds only the wait's own shared state.
        auto relay = std::move(future).then([wait](qm::com::Future<T> answered) {
            {
                std::lock_guard<std::mutex> lock{wait->mutex};
                wait->answered = true;
            }
            wait->changed.notify_all();
            return answered;
        });
        if (!Register(wait)) {
            return PeerWaitResult::kStopped;
        }
        bool answered = false;
        for (int done = 1;; ++done) {
            bool stopped = false;
            {
                std::unique_lock<std::mutex> lock{wait->mutex};
                wait->changed.wait_for(lock, pass, [&] { return wait->answered || wait->stopped; });
                answered = wait->answered;
                stopped = wait->stopped;
            }
            if (answered || stopped) {
                break;
            }
            passTimedOut(done);
            if (done >= passes) {
                break;
            }
        }
        Unregister(wait);
        if (answered) {
            future = relay.get();
            return PeerWaitResult::kAnswered;
        }
        return Stopped() ? PeerWaitResult::kStopped : PeerWaitResult::kTimedOut;
    }

  private:
    struct RunningWait {
        std::mutex mutex;
        std::condition_variable changed;
        bool answered{false};
        bool stopped{false};
    };

    bool Register(const std::shared_ptr<RunningWait>& wait) {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_stopped) {
            return false;
        }
        m_running.insert(wait);
        return true;
    }

    void Unregister(const std::shared_ptr<RunningWait>& wait) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_running.erase(wait);
    }

    mutable std::mutex m_mutex;
    bool m_stopped{false};
    std::unordered_set<std::shared_ptr<RunningWait>> m_running;
};

}  // namespace tavri::tools

// Bounded waits for a peer's answer when threads run at once: an answer given during the wait,
// a stop that ends every running wait, and answers racing a stop.
#include "access/peer_waits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "support/gate.hpp"

namespace {

using tavri::tools::PeerWaitResult;
using tavri::tools::PeerWaits;
using namespace std::chrono_literals;

// Long enough that only an answer or a stop can end the wait in a passing test.
constexpr auto kForever = std::chrono::hours{1};

// The first wait gets a future that is ready before Wait starts. The second future is answered 20
// ms into the wait, so getting kAnswered long before the hour bound shows that the answer itself
// ended the wait.
TEST(PeerWaits, AnAnswerGivenBeforeOrDuringTheWaitIsHandedToTheCaller) {
    PeerWaits waits;
    qm::com::Future<int> ready = qm::com::MakeReadyFuture(7);
    ASSERT_EQ(waits.Wait(ready, kForever), PeerWaitResult::kAnswered);
    // Wait is expected to leave an answered future valid, so the caller can still read its value.
    EXPECT_EQ(ready.get(), 7);

    qm::com::Promise<int> promise;
    auto later = promise.get_future();
    std::thread peer{[&] {
        std::this_thread::sleep_for(20ms);
        promise.set_value(8);
    }};
    EXPECT_EQ(waits.Wait(later, kForever), PeerWaitResult::kAnswered);
    peer.join();
    EXPECT_EQ(later.get(), 8);
}

// Stop comes only after every caller has counted itself in. A caller may count itself before it
// enters Wait, which is why the loop below also accepts callers that begin their wait after Stop.
TEST(PeerWaits, StopEndsEveryRunningWaitAndEveryLaterOneAtOnce) {
    PeerWaits waits;
    constexpr int kCallers = 8;
    std::vector<qm::com::Promise<int>> promises(kCallers);
    std::vector<std::future<PeerWaitResult>> results;
    std::atomic<int> started{0};
    for (auto& promise : promises) {
        // Each task holds its own element of promises by reference; the vector is never resized
        // after this, so those references stay valid.
        results.push_back(std::async(std::launch::async, [&waits, &promise, &started] {
            auto future = promise.get_future();
            ++started;
            return waits.Wait(future, kForever);
        }));
    }
    while (started < kCallers) {
        std::this_thread::yield();
    }
    waits.Stop();
    for (auto& result : results) {
        // The 10 s bound turns a wait that Stop failed to end into a failed assertion rather than
        // an hour-long hang.
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "a wait outlived Stop";
        // A caller that had not begun its wait yet when Stop came is stopped at its start.
        EXPECT_EQ(result.get(), PeerWaitResult::kStopped);
    }
    // A wait begun on an already stopped PeerWaits must return kStopped at once, even with an
    // unanswered future and the hour-long bound.
    qm::com::Promise<int> afterStop;
    auto future = afterStop.get_future();
    EXPECT_EQ(waits.Wait(future, kForever), PeerWaitResult::kStopped);
    EXPECT_TRUE(waits.Stopped());
}

// In each of 20 rounds, only even-indexed callers are ever answered, while Stop races those
// answers. Each caller must end either with kAnswered carrying its own index or with kStopped.
TEST(PeerWaits, ConcurrentAnswersAndAStopGiveEveryCallerOneConsistentResult) {
    constexpr int kCallers = 16;
    for (int round = 0; round < 20; ++round) {
        PeerWaits waits;
        std::vector<qm::com::Promise<int>> promises(kCallers);
        std::vector<std::thread> callers;
        std::vector<PeerWaitResult> outcomes(kCallers);
        std::vector<int> values(kCallers, -1);
        // The gate keeps every caller from waiting until all of them hold their futures, so their
        // waits start together and overlap the answers and the Stop.
        tdia::test::Gate go;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                auto future = promises[static_cast<std::size_t>(i)].get_future();
                go.Wait();
                const auto outcome = waits.Wait(future, kForever);
                outcomes[static_cast<std::size_t>(i)] = outcome;
                if (outcome == PeerWaitResult::kAnswered) {
                    values[static_cast<std::size_t>(i)] = future.get();
                } else {
                    // A wait that ends without an answer is expected to give up the future and
                    // leave it invalid.
                    EXPECT_FALSE(future.valid());
                }
            });
        }
        go.Open();
        std::thread peer{[&] {
            for (int i = 0; i < kCallers; i += 2) {
                promises[static_cast<std::size_t>(i)].set_value(i);
            }
        }};
        // No ordering ties this Stop to the peer's set_value calls, so any caller may see either
        // one first.
        waits.Stop();
        peer.join();
        for (auto& caller : callers) {
            caller.join();
        }
        for (int i = 0; i < kCallers; ++i) {
            const auto index = static_cast<std::size_t>(i);
            if (outcomes[index] == PeerWaitResult::kAnswered) {
                // Odd promises are never set, so kAnswered for an odd index means a result was
                // invented.
                EXPECT_EQ(i % 2, 0) << "caller " << i << " got an answer nobody gave";
                EXPECT_EQ(values[index], i);
            } else {
                EXPECT_EQ(outcomes[index], PeerWaitResult::kStopped) << "caller " << i;
            }
        }
    }
}

}  // namespace

#include "access/peer_waits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/gate.hpp"

namespace {

using tavri::tools::PeerWaitResult;
using tavri::tools::PeerWaits;
using namespace std::chrono_literals;

// Long enough that only an answer or a stop can end the wait in a passing test.
constexpr auto kForever = std::chrono::hours{1};

TEST(PeerWaits, AnAnswerGivenBeforeOrDuringTheWaitIsHandedToTheCaller) {
    PeerWaits waits;
    qm::com::Future<int> ready = qm::com::MakeReadyFuture(7);
    ASSERT_EQ(waits.Wait(ready, kForever), PeerWaitResult::kAnswered);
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

TEST(PeerWaits, AFailedCallReachesTheCallerAsItsException) {
    PeerWaits waits;
    qm::com::Promise<void> promise;
    auto future = promise.get_future();
    promise.set_exception(std::runtime_error{"peer failed"});
    ASSERT_EQ(waits.Wait(future, kForever), PeerWaitResult::kAnswered);
    EXPECT_THROW(future.get(), std::runtime_error);
}

TEST(PeerWaits, APeerThatDoesNotAnswerInTimeIsGivenUpAndItsLateAnswerIsHarmless) {
    PeerWaits waits;
    qm::com::Promise<int> promise;
    auto future = promise.get_future();
    EXPECT_EQ(waits.Wait(future, 20ms), PeerWaitResult::kTimedOut);
    EXPECT_FALSE(future.valid());
    promise.set_value(1);  // nobody waits any more
    EXPECT_FALSE(waits.Stopped());
}

TEST(PeerWaits, StopEndsEveryRunningWaitAndEveryLaterOneAtOnce) {
    PeerWaits waits;
    constexpr int kCallers = 8;
    std::vector<qm::com::Promise<int>> promises(kCallers);
    std::vector<std::future<PeerWaitResult>> results;
    std::atomic<int> started{0};
    for (auto& promise : promises) {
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
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "a wait outlived Stop";
        // A caller that had not begun its wait yet when Stop came is stopped at its start.
        EXPECT_EQ(result.get(), PeerWaitResult::kStopped);
    }
    qm::com::Promise<int> afterStop;
    auto future = afterStop.get_future();
    EXPECT_EQ(waits.Wait(future, kForever), PeerWaitResult::kStopped);
    EXPECT_TRUE(waits.Stopped());
}

TEST(PeerWaits, ConcurrentAnswersAndAStopGiveEveryCallerOneConsistentResult) {
    constexpr int kCallers = 16;
    for (int round = 0; round < 20; ++round) {
        PeerWaits waits;
        std::vector<qm::com::Promise<int>> promises(kCallers);
        std::vector<std::thread> callers;
        std::vector<PeerWaitResult> outcomes(kCallers);
        std::vector<int> values(kCallers, -1);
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
        waits.Stop();
        peer.join();
        for (auto& caller : callers) {
            caller.join();
        }
        for (int i = 0; i < kCallers; ++i) {
            const auto index = static_cast<std::size_t>(i);
            if (outcomes[index] == PeerWaitResult::kAnswered) {
                EXPECT_EQ(i % 2, 0) << "caller " << i << " got an answer nobody gave";
                EXPECT_EQ(values[index], i);
            } else {
                EXPECT_EQ(outcomes[index], PeerWaitResult::kStopped) << "caller " << i;
            }
        }
    }
}

TEST(PeerWaits, AWaitInPassesReportsEachPassThatEndsWithoutAnAnswer) {
    PeerWaits waits;
    qm::com::Promise<int> silent;
    auto unanswered = silent.get_future();
    std::vector<int> passes;
    EXPECT_EQ(waits.WaitInPasses(unanswered, 5ms, 3, [&](int pass) { passes.push_back(pass); }),
              PeerWaitResult::kTimedOut);
    EXPECT_EQ(passes, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(unanswered.valid());

    // Answered once the first pass has been reported: the answer is handed over, and no
    // further pass is reported.
    qm::com::Promise<int> late;
    auto answered = late.get_future();
    passes.clear();
    EXPECT_EQ(waits.WaitInPasses(answered, 5ms, 3,
                                 [&](int pass) {
                                     passes.push_back(pass);
                                     late.set_value(4);
                                 }),
              PeerWaitResult::kAnswered);
    EXPECT_EQ(passes, (std::vector<int>{1}));
    EXPECT_EQ(answered.get(), 4);
}

TEST(PeerWaits, StopEndsAWaitInPassesWithoutReportingAnotherPass) {
    PeerWaits waits;
    qm::com::Promise<int> silent;
    auto future = silent.get_future();
    std::vector<int> passes;
    const auto result = waits.WaitInPasses(future, 5ms, 1000, [&](int pass) {
        passes.push_back(pass);
        if (pass == 2) {
            waits.Stop();
        }
    });
    EXPECT_EQ(result, PeerWaitResult::kStopped);
    EXPECT_EQ(passes, (std::vector<int>{1, 2}));
}

}  // namespace

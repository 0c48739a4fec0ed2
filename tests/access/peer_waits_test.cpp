/*
 * These checks run on a single thread. They show that an exception stored in the future counts as
 * an answer, and that a timed-out wait gives up its future. They also show that WaitInPasses calls
 * back with the number of each pass that ends unanswered, and stops when the pass count runs out,
 * an answer arrives or Stop is called.
 */
#include "access/peer_waits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

using tavri::tools::PeerWaitResult;
using tavri::tools::PeerWaits;
using namespace std::chrono_literals;

// Long enough that only an answer or a stop can end the wait in a passing test.
constexpr auto kForever = std::chrono::hours{1};

TEST(PeerWaits, AFailedCallReachesTheCallerAsItsException) {
    PeerWaits waits;
    qm::com::Promise<void> promise;
    auto future = promise.get_future();
    // The exception is stored before Wait, so the future is already ready when the wait begins.
    promise.set_exception(std::runtime_error{"peer failed"});
    ASSERT_EQ(waits.Wait(future, kForever), PeerWaitResult::kAnswered);
    // Wait does not rethrow the stored failure; only get on the future does.
    EXPECT_THROW(future.get(), std::runtime_error);
}

TEST(PeerWaits, APeerThatDoesNotAnswerInTimeIsGivenUpAndItsLateAnswerIsHarmless) {
    PeerWaits waits;
    qm::com::Promise<int> promise;
    auto future = promise.get_future();
    EXPECT_EQ(waits.Wait(future, 20ms), PeerWaitResult::kTimedOut);
    // The timed-out future is no longer valid, so the late set_value on the next line has nobody
    // to deliver to.
    EXPECT_FALSE(future.valid());
    promise.set_value(1);  // nobody waits any more
    // A timeout ends only that one wait and does not stop the PeerWaits.
    EXPECT_FALSE(waits.Stopped());
}

TEST(PeerWaits, AWaitInPassesReportsEachPassThatEndsWithoutAnAnswer) {
    PeerWaits waits;
    qm::com::Promise<int> silent;
    auto unanswered = silent.get_future();
    std::vector<int> passes;
    // There are three passes of 5 ms, and each is reported with a number counted from 1, so the
    // expected reports are 1, 2 and 3, followed by kTimedOut.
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
                                     // The answer is given inside the report for pass 1, so the
                                     // wait sees it before any pass 2 can end.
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
    // With 1000 passes, only the Stop called during pass 2's report can end this wait, and no pass
    // 3 may be reported after it.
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

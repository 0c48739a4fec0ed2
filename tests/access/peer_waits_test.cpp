#include "access/peer_waits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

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

}  // namespace

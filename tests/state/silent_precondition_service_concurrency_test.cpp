// The programming preconditions' callers of a pre-condition service that never answers: many at
// once, and a stop while they wait. One caller at a time asks the service, the callers queued
// behind it give up without asking, every caller ends within its bound or at the stop, and none
// of them is told that programming is allowed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "state/preconditions_support.hpp"
#include "state/programming_preconditions.hpp"
#include "state/vehicle_peers.hpp"
#include "support/gate.hpp"
#include "support/log_lines.hpp"

namespace {

using namespace tdia::test;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::Eq;

const std::string kTimedOut = "the call timed out: no answer within the time allowed";
const std::string kTurnTimedOut = "the call timed out: earlier calls took all the time allowed";
const std::string kUnanswered = "the call timed out: an earlier call is still unanswered";
const std::string kStopped = "the call was given up: the application is stopping";

class SilentPreConditionServiceTest : public ::testing::Test {
  protected:
    // A test that failed early leaves no caller waiting.
    ~SilentPreConditionServiceTest() override { m_waits.Stop(); }

    // Preconditions connected to every peer, whose calls of the pre-condition service wait at
    // most the bound, and behind an unanswered call at most the grace; from then on the service
    // holds every call without an answer.
    void Connect(std::chrono::steady_clock::duration bound,
                 std::chrono::steady_clock::duration queueGrace =
                     tavri::diag::ProgrammingPreconditionsImpl::kDefaultQueueGrace) {
        m_peers.OfferAll();
        m_preconditions = ConnectPreconditions(m_peers, m_log, m_waits, bound, queueGrace);
        m_peers.precondition.Answer(tdia::peer::ProgrammingPreCondition::Reply::kHold);
    }

    // Starts the callers of ECUProgrammingAllowed, all let go at once.
    void StartCallers(int count) {
        for (int caller = 0; caller < count; ++caller) {
            m_callers.push_back(std::async(std::launch::async, [this] {
                m_go.Wait();
                return m_preconditions->ECUProgrammingAllowed();
            }));
        }
        m_go.Open();
    }

    // Waits for every caller's verdict; false when one did not come in time or allowed
    // programming.
    bool AllRefused() {
        bool refused = true;
        for (auto& caller : m_callers) {
            if (caller.wait_for(30s) != std::future_status::ready) {
                return false;
            }
            refused = !caller.get() && refused;
        }
        m_callers.clear();
        return refused;
    }

    // The reasons of the failed calls' error lines, in order.
    std::vector<std::string> FailureReasons() const {
        std::vector<std::string> reasons;
        for (const auto& line : DefaultContextLines(m_log)) {
            if (line.level == ara::log::LogLevel::kError && line.arguments.size() == 3 &&
                ara::log::ToText(line.arguments[0]) == std::string{kGetProgPrecond} + ":") {
                reasons.push_back(ara::log::ToText(line.arguments[2]));
            }
        }
        return reasons;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    VehiclePeers m_peers;
    tavri::tools::PeerWaits m_waits;
    std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> m_preconditions;
    Gate m_go;
    std::vector<std::future<bool>> m_callers;
};

TEST_F(SilentPreConditionServiceTest, ManyCallersAskTheServiceOneAtATimeAndAllAreRefused) {
    constexpr int kCallers = 16;
    Connect(200ms);
    StartCallers(kCallers);

    EXPECT_TRUE(AllRefused());
    // The first to call gave up at its bound; the others, queued behind it, gave up after the
    // grace without asking, or at their own bound, which counts their time in the queue. One that
    // a loaded machine let reach its turn only after a call was given up asked again, and gave up
    // in turn: each call made is one given up.
    const auto reasons = FailureReasons();
    ASSERT_EQ(reasons.size(), static_cast<std::size_t>(kCallers));
    const auto calls = m_peers.precondition.Calls();
    EXPECT_GE(calls, 1U);
    EXPECT_EQ(static_cast<std::size_t>(std::count(reasons.begin(), reasons.end(), kTimedOut)),
              calls);
    EXPECT_THAT(reasons, Each(AnyOf(Eq(kTimedOut), Eq(kUnanswered), Eq(kTurnTimedOut))));
}

TEST_F(SilentPreConditionServiceTest, CallersQueuedBehindAnUnansweredCallLeaveBeforeItsBound) {
    constexpr int kCallers = 16;
    // Only the stop can end the call itself in a passing test; the callers behind it give up
    // after the grace, so none of them holds its thread as long as the call does.
    Connect(std::chrono::hours{1}, 20ms);
    m_callers.push_back(std::async(std::launch::async,
                                   [this] { return m_preconditions->ECUProgrammingAllowed(); }));
    ASSERT_TRUE(m_peers.precondition.WaitForCalls(1));
    auto caller = std::move(m_callers.front());
    m_callers.clear();
    StartCallers(kCallers - 1);

    EXPECT_TRUE(AllRefused());
    EXPECT_EQ(caller.wait_for(0s), std::future_status::timeout)
        << "the call ended without an answer and without a stop";
    EXPECT_THAT(FailureReasons(),
                ::testing::ElementsAreArray(std::vector<std::string>(kCallers - 1, kUnanswered)));

    m_waits.Stop();
    ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(caller.get());
    EXPECT_EQ(m_peers.precondition.Calls(), 1U);
    EXPECT_EQ(FailureReasons().back(), kStopped);
}

TEST_F(SilentPreConditionServiceTest, AStopEndsTheCallersWaitsAndEveryLaterOneAtOnce) {
    constexpr int kCallers = 4;
    // Only the stop can end these waits in a passing test.
    Connect(std::chrono::hours{1}, std::chrono::hours{1});
    StartCallers(kCallers);
    ASSERT_TRUE(m_peers.precondition.WaitForCalls(1));

    m_waits.Stop();
    EXPECT_TRUE(AllRefused());
    EXPECT_FALSE(m_preconditions->GetProgPrecond());
    EXPECT_EQ(m_peers.precondition.Calls(), 1U);
    EXPECT_THAT(FailureReasons(),
                ::testing::ElementsAreArray(std::vector<std::string>(kCallers + 1, kStopped)));
}

}  // namespace

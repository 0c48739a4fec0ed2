// The programming preconditions when threads run at once: calls that reach the pre-condition
// service one at a time, a pending call that fails when the service goes, readers that never see
// half an update, and updates while the preconditions are destroyed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "programming_preconditions_fixture.hpp"
#include "px/com/exceptions.h"

namespace {

using namespace tdia::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace tdia::test::programming_preconditions;

TEST_F(ProgrammingPreconditionsTest, AServiceLostDuringTheCallFailsTheCallerWithoutTheErrorLine) {
    m_peers.OfferAll();
    ConnectWithin(kUnbounded);
    m_peers.precondition.Answer(Reply::kHold);
    auto caller = std::async(std::launch::async, [&] { return m_preconditions->GetProgPrecond(); });
    ASSERT_TRUE(m_peers.precondition.WaitForCalls(1));
    m_peers.precondition.Withdraw();

    EXPECT_THROW(caller.get(), px::com::Service_not_available_exception);
    EXPECT_THAT(DefaultContextLines(m_log), IsEmpty());
}

TEST_F(ProgrammingPreconditionsTest, ConcurrentCallsReachTheServiceOneAtATime) {
    m_peers.OfferAll();
    ConnectWithin(kUnbounded, kUnbounded);
    const std::string verdictLines = std::string{kGetProgPrecond} + ": ProgPreCond is";
    std::mutex seenMutex;
    std::vector<std::size_t> verdictsBefore;
    std::vector<std::size_t> heldBefore;
    m_peers.precondition.OnCall([&] {
        std::lock_guard<std::mutex> lock{seenMutex};
        verdictsBefore.push_back(CountLines(m_log, verdictLines));
        heldBefore.push_back(m_peers.precondition.HeldCalls());
    });
    m_peers.precondition.Answer(Reply::kHold);

    constexpr std::size_t kCallers = 4;
    std::vector<std::future<bool>> callers;
    for (std::size_t caller = 0; caller < kCallers; ++caller) {
        callers.push_back(
            std::async(std::launch::async, [&] { return m_preconditions->GetProgPrecond(); }));
    }
    for (std::size_t call = 1; call <= kCallers; ++call) {
        ASSERT_TRUE(m_peers.precondition.WaitForCalls(call));
        // Time for a caller that is not held back to reach the service as well.
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        m_peers.precondition.ReleaseOldest(call == 2 ? 2 : 0);
    }
    std::size_t refused = 0;
    for (auto& caller : callers) {
        if (!caller.get()) {
            ++refused;
        }
    }

    EXPECT_EQ(refused, 1U);
    // Each call reached the service only after the one before had its verdict.
    EXPECT_THAT(verdictsBefore, ElementsAre(0U, 1U, 2U, 3U));
    EXPECT_THAT(heldBefore, ElementsAre(0U, 0U, 0U, 0U));
    EXPECT_EQ(m_peers.precondition.Calls(), kCallers);
}

TEST_F(ProgrammingPreconditionsTest, ConcurrentReadersNeverSeeHalfAnUpdate) {
    m_peers.chassis.Offer();
    m_peers.powertrain.Offer();
    Connect();
    // Fulfilled and without data both read as true; half of one and half of the other could
    // read as valid and not fulfilled.
    std::atomic<bool> writing{true};
    std::atomic<std::size_t> falseReads{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; ++reader) {
        readers.emplace_back([&] {
            while (writing) {
                if (!m_preconditions->GetVelocityPrecondition()) {
                    ++falseReads;
                }
            }
        });
    }
    constexpr std::size_t kUpdates = 1000;
    for (std::size_t update = 0; update < kUpdates; ++update) {
        Send(update % 2 == 0 ? kSlow : kNoVelocity);
    }
    EXPECT_TRUE(WaitForLines(m_log, kVelocityHandler, kUpdates));
    writing = false;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(falseReads.load(), 0U);
}

TEST_F(ProgrammingPreconditionsTest, ParallelUpdatesDuringDestructionEndWithTheWrappersInOrder) {
    m_peers.OfferAll();
    Connect();
    std::atomic<bool> sending{true};
    std::thread sender{[&] {
        for (std::uint32_t velocity = 0; sending; velocity = (velocity + 1) % 1000) {
            m_peers.chassis.SetVelocity({LogicalVelocity(velocity)});
            m_peers.powertrain.SetStatus({PropulsionState(velocity % 2)});
        }
    }};
    ASSERT_TRUE(WaitForLines(m_log, kVelocityHandler, 10));
    m_preconditions.reset();
    sending = false;
    sender.join();

    std::vector<std::string> destroyed;
    for (const auto& message : m_log.Messages()) {
        if (message.level == ara::log::LogLevel::kVerbose && message.arguments.size() == 2 &&
            ara::log::ToText(message.arguments[1]) == ": DESTRUCTOR") {
            destroyed.push_back(ara::log::ToText(message.arguments[0]));
        }
    }
    EXPECT_THAT(destroyed, ElementsAre("PowertrainProxyStatus", "PowertrainProxyDisplayValues",
                                       "ChassisProxy"));
}

}  // namespace

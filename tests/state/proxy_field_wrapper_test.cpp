// The field-access template against a real update-coordination service in a peer process: what
// its owner is told when instances come and go, how values are kept, and the bounded on-demand
// fetch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "access/proxy_field_wrapper.hpp"
#include "proxy_field_wrapper_fixture.hpp"
#include "px/com/exceptions.h"
#include "px/com/runtime/component_singleton.h"
#include "support/gate.hpp"
#include "support/log_lines.hpp"
#include "support/service_trace.hpp"
#include "update_coordination_peer.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace tdia::test::proxy_field_wrapper;

TEST_F(ProxyFieldWrapperTest, AFirstEmptyListIsReportedAsUnavailable) {
    auto wrapper = Start();
    ASSERT_TRUE(m_owner.WaitForCalls(1));
    EXPECT_THAT(m_owner.Calls(), ElementsAre(Pair(false, IsEmpty())));
    EXPECT_THAT(WrapperLines(), ElementsAre(kNoInstance));
    EXPECT_THAT(ValueOf(*wrapper), IsEmpty());
}

TEST_F(ProxyFieldWrapperTest, AFetchWithoutInstanceWarnsAndFails) {
    auto wrapper = Start();
    ASSERT_TRUE(m_owner.WaitForCalls(1));
    EXPECT_FALSE(wrapper->UpdateField());
    EXPECT_THAT(WrapperLines(),
                ElementsAre(kNoInstance,
                            tdia::test::WarnLine({kName, "::UpdateField: Proxy not available!"})));
}

TEST_F(ProxyFieldWrapperTest, StaysWithTheFirstInstanceWhileAnyInstanceIsOffered) {
    UpdateCoordinationPeer first{"1", ObdReport(0)};
    first.Offer();
    auto wrapper = Start();
    ASSERT_TRUE(m_owner.WaitForCalls(1));

    UpdateCoordinationPeer second{"2", ObdReport(1)};
    second.Offer();
    first.Withdraw();
    // Still built on the instance that went: a fetch finds nobody to answer.
    EXPECT_THROW(wrapper->UpdateField(), px::com::Service_not_available_exception);
    second.Report(ObdReport(7));
    second.Withdraw();
    ASSERT_TRUE(m_owner.WaitForCalls(2));

    EXPECT_THAT(m_owner.Calls(), ElementsAre(Call{true, ObdReport(0)}, Call{false, {}}));
    EXPECT_THAT(WrapperLines(), ElementsAre(kInstance, kReceived, kNoInstance));
    EXPECT_EQ(ValueOf(*wrapper), ObdReport(0));
}

TEST_F(ProxyFieldWrapperTest, AWrapperWithoutCallbackHoldsOnlyWhatItFetched) {
    UpdateCoordinationPeer peer{"1", ObdReport(0)};
    peer.Offer();
    auto wrapper = Start(false);
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kInstance));
    peer.Report(ObdReport(1));
    EXPECT_THAT(ValueOf(*wrapper), IsEmpty());

    EXPECT_TRUE(wrapper->UpdateField());
    EXPECT_EQ(ValueOf(*wrapper), ObdReport(1));
}

TEST_F(ConnectedWrapperTest, AServiceThatReturnsIsFollowedAgainAndTheLastValueIsKeptMeanwhile) {
    m_peer.Withdraw();
    ASSERT_TRUE(m_owner.WaitForCalls(2));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(0));

    m_peer.Report(ObdReport(1));
    m_peer.Offer();
    ASSERT_TRUE(m_owner.WaitForCalls(3));
    EXPECT_THAT(m_owner.Calls(),
                ElementsAre(Call{true, ObdReport(0)}, Call{false, {}}, Call{true, ObdReport(1)}));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(1));
    EXPECT_THAT(WrapperLines(),
                ElementsAre(kInstance, kReceived, kNoInstance, kInstance, kReceived));
}

TEST_F(ConnectedWrapperTest, AFetchStoresTheAnswerWithoutCallingTheOwner) {
    m_peer.AnswerGetWith(ObdReport(1));
    EXPECT_TRUE(m_wrapper->UpdateField());
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(1));
    EXPECT_EQ(m_peer.Gets(), 1U);
    EXPECT_THAT(m_owner.Calls(), ElementsAre(Call{true, ObdReport(0)}));
}

TEST_F(ConnectedWrapperTest, AFailedGetLeavesTheFetchAsItsExceptionAndKeepsTheValue) {
    m_peer.FailGet();
    EXPECT_THROW(m_wrapper->UpdateField(), px::com::Transport_exception);
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(0));
}
TEST_F(UnansweredFetchTest, GivesUpAfterTwoThousandWaitsOfAMillisecondAndKeepsTheValue) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_wrapper->UpdateField());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms);
    EXPECT_THAT(WrapperLines(), ElementsAre(kTimeout));
    EXPECT_EQ(ValueOf(*m_wrapper), ObdReport(0));
    EXPECT_EQ(m_peer.Gets(), 2U);
}
TEST_F(UnansweredFetchTest, ACancelBeforeTheFetchIsForgotten) {
    m_wrapper->CancelUpdateField();
    EXPECT_FALSE(m_wrapper->UpdateField());
    EXPECT_THAT(WrapperLines(), ElementsAre(kTimeout));
}

// A second init() replaces the search: the first one is stopped, not merely dropped, so that
// no search is left to call a wrapper that has gone. The runtime's trace shows every search
// started and stopped.
TEST(ProxyFieldWrapperSearchTest, ASecondInitStopsTheFirstSearchAndTheWrapperStopsTheSecond) {
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{true, ""};
    Owner owner;
    UpdateCoordinationPeer peer{"1", ObdReport(0)};
    auto wrapper = std::make_unique<Wrapper>(kName, owner.Callback());
    wrapper->init();
    wrapper->init();
    peer.Offer();
    ASSERT_TRUE(owner.WaitForLatest(ObdReport(0)));
    wrapper.reset();

    const std::string service =
        tdia::test::update_coordination::TavriUpdateCoordination::service_id;
    const auto searches = [&](const char* event) {
        const auto seen = tdia::test::ServicesSeen(log, event);
        return std::count(seen.begin(), seen.end(), service);
    };
    EXPECT_EQ(searches("find started"), 2);
    EXPECT_EQ(searches("find stopped"), 2);
}

// Whether a wrapper subscribes is seen in the runtime's trace of service events.
struct SubscriptionCase {
    const char* name;
    bool withCallback;
    std::size_t subscriptions;
};

class WrapperSubscriptionTest : public ::testing::TestWithParam<SubscriptionCase> {
  protected:
    std::size_t Subscriptions() const {
        std::size_t count = 0;
        for (const auto& message : m_log.Messages()) {
            if (message.context != "PXCM") {
                continue;
            }
            const auto record = nlohmann::json::parse(message.Text(), nullptr, false);
            if (record.value("event", "") == "subscribed" &&
                record.value("service", "") ==
                    tdia::test::update_coordination::TavriUpdateCoordination::service_id) {
                ++count;
            }
        }
        return count;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{true, ""};
    Owner m_owner;
};

TEST_P(WrapperSubscriptionTest, OnlyAWrapperWithCallbackSubscribes) {
    UpdateCoordinationPeer peer{"1", ObdReport(0)};
    peer.Offer();
    auto wrapper = std::make_unique<Wrapper>(
        kName, GetParam().withCallback ? m_owner.Callback() : Wrapper::Callback{});
    wrapper->init();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kInstance));
    // Its destruction waits for the search handler, so whatever it did is done.
    wrapper.reset();
    EXPECT_EQ(Subscriptions(), GetParam().subscriptions);
}

INSTANTIATE_TEST_SUITE_P(Callback, WrapperSubscriptionTest,
                         ::testing::Values(SubscriptionCase{"With", true, 1},
                                           SubscriptionCase{"Without", false, 0}),
                         [](const auto& testCase) { return std::string{testCase.param.name}; });

}  // namespace

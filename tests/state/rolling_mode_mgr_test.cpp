// The rolling-mode manager between a real chassis-dynamometer-mode service and the Diagnostic
// Manager's side of its DTC monitor "395544", each in a peer process: which notifications are
// reported, what the monitor sends, and a service that goes and comes back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "dynamometer_peer.hpp"
#include "px/com/binding/binding.h"
#include "state/rolling_mode_mgr.hpp"
#include "support/monitor_watch.hpp"

namespace {

using tavri::diag::RollingModeMgr;
using tdia::test::LogLine;
using Notification = RollingModeMgr::Notification;
using Notifications = std::vector<Notification>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string kManager = "RollingModeMgr::";
const LogLine kNoData = tdia::test::kNoDynamometerData;
const LogLine kFailed = tdia::test::WarnLine({kManager + "RollingModeDetectedTest(): Test FAILED"});
const LogLine kPassed = tdia::test::InfoLine({kManager + "RollingModeDetectedTest(): Test PASSED"});

Notification Of(std::optional<std::uint32_t> type, std::optional<std::uint32_t> value) {
    Notification notification;
    if (type) {
        notification.type = *type;
    }
    if (value) {
        notification.value = *value;
    }
    return notification;
}

LogLine Stored(std::uint32_t value) {
    return tdia::test::InfoLine(
        {kManager + "CDMUpdated(): notifications type=", std::uint32_t{2}, " value=", value});
}

LogLine Same(std::uint32_t value) {
    return tdia::test::InfoLine({kManager + "CDMUpdated(): the same value - notifications type=",
                                 std::uint32_t{2}, " value=", value});
}

LogLine NotReady() {
    return tdia::test::InfoLine(
        {kManager + "RollingModeDetectedTest(): Data not ready CDM:", false});
}

class RollingModeMgrTest : public ::testing::Test {
  protected:
    // Builds the manager on the offered service, waits until it holds the service's first, empty
    // value and the Diagnostic Manager follows its monitor; the log starts afresh after that.
    void Build() {
        m_peer.Offer();
        m_manager = std::make_unique<RollingModeMgr>();
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, kNoData));
        ASSERT_TRUE(m_watch->WaitForSubscription());
        m_log.Clear();
    }

    void Deliver(const Notifications& notifications) {
        ASSERT_TRUE(tdia::test::DeliverNotifications(m_peer, m_log, notifications));
    }

    // The manager's lines but the markers'.
    std::vector<LogLine> ManagerLines() const {
        std::vector<LogLine> lines;
        for (auto& line : tdia::test::TypedLinesOf(m_log, kManager)) {
            if (!(line == kNoData)) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::DynamometerPeer m_peer;
    tdia::test::MonitorWatch m_watch{"395544"};
    std::unique_ptr<RollingModeMgr> m_manager;
};

// Notifications delivered one after the other: the manager's lines and the monitor's actions.
struct NotificationsCase {
    const char* name;
    std::vector<Notifications> deliveries;
    std::vector<LogLine> lines;
    std::vector<std::uint8_t> actions;
};

void PrintTo(const NotificationsCase& c, std::ostream* out) {
    *out << c.name;
}

class NotificationsTest : public RollingModeMgrTest,
                          public ::testing::WithParamInterface<NotificationsCase> {};

TEST_P(NotificationsTest, EachChangeOfTheType2ValueIsReportedOnce) {
    const auto& param = GetParam();
    Build();
    for (const auto& delivery : param.deliveries) {
        Deliver(delivery);
    }
    EXPECT_THAT(ManagerLines(), ElementsAreArray(param.lines));
    // A passed report behind them marks their end.
    EXPECT_TRUE(m_manager->RollingModeDetectedTest() || param.actions.empty());
    auto actions = param.actions;
    if (!actions.empty()) {
        actions.push_back(actions.back());
    }
    EXPECT_THAT(m_watch->WaitForActions(actions.size()), ElementsAreArray(actions));
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, NotificationsTest,
    ::testing::Values(
        NotificationsCase{"FailedThenTheSameThenPassed",
                          {{Of(2, 1)}, {Of(2, 1)}, {Of(2, 0)}},
                          {Stored(1), kFailed, Same(1), Stored(0), kPassed},
                          {1, 0}},
        NotificationsCase{"TwoValuesInOneNotificationInTheirOrder",
                          {{Of(2, 1), Of(2, 0)}},
                          {Stored(1), kFailed, Stored(0), kPassed},
                          {1, 0}},
        NotificationsCase{"AnyValueButOnePasses", {{Of(2, 7)}}, {Stored(7), kPassed}, {0}},
        NotificationsCase{"AnotherTypeIsDropped",
                          {{Of(3, 1)}},
                          {LogLine{ara::log::LogLevel::kDebug,
                                   {kManager + "CDMUpdated(): dropped notifications type=",
                                    std::uint32_t{3}, " value=", std::uint32_t{1}}}},
                          {}},
        NotificationsCase{
            "AnAbsentValueIsSkipped",
            {{Of(2, std::nullopt)}},
            {tdia::test::InfoLine({kManager + "CDMUpdated(): empty notifications type=", true,
                                   " value=", false})},
            {}}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(RollingModeMgrTest, BeforeAnyNotificationInitMonitorReportsNothing) {
    Build();
    EXPECT_TRUE(m_watch->InitMonitor(1));
    EXPECT_THAT(ManagerLines(), ElementsAre(NotReady()));
    Deliver({Of(2, 1)});
    // Now every InitMonitor reports the stored value again.
    EXPECT_TRUE(m_watch->InitMonitor(1));
    EXPECT_THAT(m_watch->WaitForActions(2), ElementsAre(1, 1));
}

TEST_F(RollingModeMgrTest, AfterTheServiceCameBackTheSameValueIsReportedAgain) {
    Build();
    Deliver({Of(2, 1)});
    ASSERT_THAT(m_watch->WaitForActions(1), ElementsAre(1));
    m_peer.Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(
        m_log, tdia::test::WarnLine({kManager + "CDMUpdated(): Service not available!"})));
    EXPECT_TRUE(m_watch->InitMonitor(1));
    const auto marks = tdia::test::CountLine(m_log, kNoData);
    m_peer.Offer();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kNoData, marks + 1));
    Deliver({Of(2, 1)});
    EXPECT_THAT(m_watch->WaitForActions(2), ElementsAre(1, 1));
    EXPECT_EQ(tdia::test::CountLine(m_log, NotReady()), 1U);
}

TEST_F(RollingModeMgrTest, TheWrapperGoesFirstThenTheMonitor) {
    Build();
    m_manager.reset();
    EXPECT_THAT(
        tdia::test::TypedLinesOf(m_log, "ChassisDynamometerModeProxy"),
        ElementsAre(tdia::test::VerboseLine({"ChassisDynamometerModeProxy", ": DESTRUCTOR"})));
    EXPECT_TRUE(px::com::binding::Find("px::dm::dem::DiagnosticMonitor", "395544").empty());
}

}  // namespace

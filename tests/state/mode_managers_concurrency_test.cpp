// The production-mode and rolling-mode managers while the Diagnostic Manager calls InitMonitor
// on several threads and new values keep arriving: every verdict is sent in the order it was
// made, so the last one the Diagnostic Manager receives is that of the last value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "dynamometer_peer.hpp"
#include "state/production_mode_mgr.hpp"
#include "state/rolling_mode_mgr.hpp"
#include "support/data_distribution_setup.hpp"
#include "support/monitor_watch.hpp"

namespace {

using Reader = tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl;
constexpr int kValues = 20;
constexpr int kCallsPerThread = 40;

// The number of results the monitor has sent, from its lines.
std::size_t ResultsSent(const ara::log::LogCapture& log, const std::string& dtc) {
    return tdia::test::CountLine(log, tdia::test::ResultLine(dtc, "PASSED")) +
           tdia::test::CountLine(log, tdia::test::ResultLine(dtc, "FAILED"));
}

// Calls InitMonitor on four threads while the values are delivered, then waits until the
// Diagnostic Manager has every result sent: the last action received.
std::uint8_t LastActionAfterDeliveries(const ara::log::LogCapture& log,
                                       tdia::test::MonitorWatch& watch, const std::string& dtc,
                                       const std::function<void(int)>& deliver) {
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&] {
            for (int call = 0; call < kCallsPerThread; ++call) {
                EXPECT_TRUE(watch->InitMonitor(1));
            }
        });
    }
    for (int value = 0; value < kValues; ++value) {
        deliver(value);
    }
    for (auto& caller : callers) {
        caller.join();
    }
    const auto sent = ResultsSent(log, dtc);
    const auto actions = watch->WaitForActions(sent);
    EXPECT_EQ(actions.size(), sent);
    return actions.empty() ? 0xFF : actions.back();
}

TEST(ModeManagersConcurrency, ProductionModeVerdictsFollowTheRecordsInOrder) {
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{false, ""};
    tdia::test::MappingStore store{std::vector<std::uint64_t>{1, 0x04FE}};
    Reader reader;
    tdia::test::DataDistributionPeer peer;
    tdia::test::MonitorWatch watch{"12304"};
    tdia::test::Datadistribution_proxy_impl client{reader};
    tavri::diag::ProductionModeMgr manager{client};
    ASSERT_TRUE(tdia::test::WaitForLine(log, tdia::test::FailedRead("0x04FE")));
    ASSERT_TRUE(watch->WaitForSubscription());

    // Active and not active in turn, ending active (failed).
    const auto last = LastActionAfterDeliveries(log, watch, "12304", [&](int value) {
        const tdia::test::Bytes record{
            0x00, static_cast<std::uint8_t>(value % 2 == 0 ? 0x00 : 0x10), 0x00};
        ASSERT_TRUE(peer.Deliver(log, 1, 0x04FE, record));
    });
    EXPECT_EQ(last, 1);
}

TEST(ModeManagersConcurrency, RollingModeVerdictsFollowTheNotificationsInOrder) {
    ara::log::LogCapture log;
    px::com::runtime::Component_singleton runtime{false, ""};
    tdia::test::DynamometerPeer peer;
    tdia::test::MonitorWatch watch{"395544"};
    peer.Offer();
    tavri::diag::RollingModeMgr manager;
    ASSERT_TRUE(tdia::test::WaitForLine(log, tdia::test::kNoDynamometerData));
    ASSERT_TRUE(watch->WaitForSubscription());

    // Value 1 (failed) and 0 (passed) in turn, ending passed.
    const auto last = LastActionAfterDeliveries(log, watch, "395544", [&](int value) {
        tdia::peer::ChassisDynamometerMode::Notification notification;
        notification.type = 2U;
        notification.value = static_cast<std::uint32_t>(value % 2 == 0 ? 1 : 0);
        ASSERT_TRUE(tdia::test::DeliverNotifications(peer, log, {notification}));
    });
    EXPECT_EQ(last, 0);
}

}  // namespace

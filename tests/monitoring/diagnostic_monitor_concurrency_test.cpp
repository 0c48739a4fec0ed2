// A DTC monitor called by the Diagnostic Manager on several threads at once, and destroyed while
// a call runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "monitoring/diagnostic_monitor.hpp"
#include "support/joined_threads.hpp"
#include "support/monitor_watch.hpp"
#include "support/wait.hpp"

namespace {

using tavri::diag::dtc::DiagnosticMonitor;
using namespace std::chrono_literals;

class DiagnosticMonitorConcurrencyTest : public ::testing::Test {
  protected:
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::MonitorWatch m_watch{"395544"};
};

TEST_F(DiagnosticMonitorConcurrencyTest,
       ParallelInitMonitorCallsEachRunTheTestAndStoreTheirReason) {
    std::atomic<int> tests{0};
    DiagnosticMonitor monitor{qm::com::runtime::Instance_id{"395544"}, [&] {
                                  ++tests;
                                  return true;
                              }};
    ASSERT_TRUE(m_watch->WaitForSubscription());
    std::atomic<bool> calling{true};
    std::vector<std::thread> callers;
    std::atomic<int> refused{0};
    for (std::uint8_t reason = 2; reason < 6; ++reason) {
        callers.emplace_back([&, reason] {
            for (int call = 0; call < 25; ++call) {
                if (!m_watch->InitMonitor(reason)) {
                    ++refused;
                }
            }
        });
    }
    // Read while the calls store.
    std::thread reader{[&] {
        while (calling) {
            const auto reason = monitor.LastReason();
            EXPECT_TRUE(reason == 1 || (reason >= 2 && reason < 6)) << static_cast<int>(reason);
        }
    }};
    for (auto& caller : callers) {
        caller.join();
    }
    calling = false;
    reader.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(tests.load(), 100);
}

// The monitor goes while the Diagnostic Manager keeps calling it: its withdrawal waits for the
// calls that run, so none uses its test or its name after they went.
TEST_F(DiagnosticMonitorConcurrencyTest, DestructionWhileInitMonitorCallsArriveWaitsForThem) {
    std::atomic<int> tests{0};
    auto monitor =
        std::make_unique<DiagnosticMonitor>(qm::com::runtime::Instance_id{"395544"}, [&] {
            ++tests;
            return true;
        });
    ASSERT_TRUE(m_watch->WaitForSubscription());
    std::atomic<bool> calling{true};
    // Joined also when an assertion below fails.
    tdia::test::JoinedThreads callers{[&] { calling = false; }};
    for (int caller = 0; caller < 4; ++caller) {
        callers.Start([&] {
            while (calling) {
                static_cast<void>(m_watch->InitMonitor(4, 2s));
            }
        });
    }
    ASSERT_TRUE(tdia::test::WaitUntil([&] { return tests.load() >= 20; }));
    monitor.reset();
    const int ran = tests.load();
    callers.JoinAll();
    EXPECT_EQ(tests.load(), ran);
}

}  // namespace

// The OBD driving-cycle flag read by several threads while reports arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "obd_driving_cycle_fixture.hpp"
#include "obd_reports.hpp"
#include "state/obd_driving_cycle.hpp"
#include "support/wait.hpp"

namespace {

using tavri::obd_driving_cycle::ObdDrivingCycle;
using tdia::test::Diagnostic;
using tdia::test::ObdReport;
using tdia::test::obd::Size;
using tdia::test::obd_driving_cycle::ObdDrivingCycleTest;
using Bytes = std::vector<std::uint8_t>;

TEST_F(ObdDrivingCycleTest, ConcurrentReadersSeeTheFlagWhileReportsArrive) {
    m_peer.Offer();
    ObdDrivingCycle tracker;
    std::atomic<bool> done{false};
    std::atomic<int> reading{0};
    constexpr int kReaders = 4;
    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
        readers.emplace_back([&] {
            static_cast<void>(tracker.GetObdDrivingCycleInitiallySet());
            ++reading;
            while (!done) {
                static_cast<void>(tracker.GetObdDrivingCycleInitiallySet());
            }
        });
    }
    // The reports arrive while every reader reads, however late a loaded machine starts them.
    const bool allReading = tdia::test::WaitUntil([&] { return reading == kReaders; });
    if (allReading) {
        for (std::uint8_t round = 0; round < 50; ++round) {
            m_peer.Report(ObdReport(static_cast<std::uint8_t>(round % 2)));
        }
        // The last report is told apart from the others by its size.
        Deliver({Diagnostic(0, Bytes{0x07, 0x00})}, Size(2));
    }
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    ASSERT_TRUE(allReading) << "the readers never started";
    EXPECT_FALSE(tracker.GetObdDrivingCycleInitiallySet());
}

}  // namespace

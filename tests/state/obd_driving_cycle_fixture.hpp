// The tests of the OBD driving-cycle flag: a real update-coordination service whose reports the
// test sends and waits to see handled, and the lines of the update rule.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ara/log/capture.h"
#include "obd_reports.hpp"
#include "px/com/runtime/component_singleton.h"

namespace tdia::test::obd_driving_cycle {

class ObdDrivingCycleTest : public ::testing::Test {
  protected:
    // Reports the records and waits until the tracker has handled them.
    void Deliver(const DiagnosticRecords& records, const LogLine& lastLine) {
        ASSERT_TRUE(tdia::test::obd::Deliver(m_peer, m_log, records, lastLine));
    }

    // The lines of the update rule since the last Clear(), without the marker's two lines at
    // the end.
    std::vector<LogLine> RuleLines() const {
        auto lines = tdia::test::TypedLinesOf(m_log, tdia::test::obd::kRule);
        EXPECT_GE(lines.size(), 2U);
        lines.resize(lines.size() < 2 ? 0 : lines.size() - 2);
        return lines;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::UpdateCoordinationPeer m_peer{"1", tdia::test::obd::kMarker};
};

}  // namespace tdia::test::obd_driving_cycle

// The tests of data identifier 0x0261: the service over a real OBD driving-cycle tracker that
// follows a real update-coordination service, and what a Read answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "service_test_support.hpp"
#include "services/obd_driving_cycle_did.hpp"
#include "state/obd_driving_cycle.hpp"
#include "state/obd_reports.hpp"

namespace tdia::test::obd_driving_cycle_did {

using Interface = zul::services::diag::d_0261::DataIdentifier_OBDDrivingCycleSetOnce;
using zul::services::diag::d_0261::DataIdentifier_OBDDrivingCycleSetOnce_impl;
using Bytes = std::vector<std::uint8_t>;

// What a Read answers now, with an empty meta-information map.
inline Bytes ReadNow() {
    const auto reply = tdia::test::ReadRaw<Interface>();
    EXPECT_EQ(reply.code, px::com::someip::reply_code::kOk);
    return reply.payload;
}

class ObdDrivingCycleDidTest : public ::testing::Test {
  protected:
    ObdDrivingCycleDidTest() { m_service.OfferService(); }

    // Reports the records and waits until the tracker has handled them.
    void Deliver(const tdia::test::DiagnosticRecords& records, const tdia::test::LogLine& last) {
        ASSERT_TRUE(tdia::test::obd::Deliver(m_peer, m_log, records, last));
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::UpdateCoordinationPeer m_peer{"1", tdia::test::obd::kMarker};
    tavri::obd_driving_cycle::ObdDrivingCycle m_tracker;
    DataIdentifier_OBDDrivingCycleSetOnce_impl m_service{m_tracker};
};

}  // namespace tdia::test::obd_driving_cycle_did

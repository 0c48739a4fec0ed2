// The vehicle's update-coordination service as the tests need it: the service of the peer library
// on a peer process of its own, and the diagnostic-information records that tests report.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "peer/service_skeleton.hpp"
#include "peer/vehicle_services.hpp"

namespace tdia::test {

namespace update_coordination = zul::services::tavriupdatecoordination;
using DiagnosticRecord = tdia::peer::UpdateCoordination::Record;
using DiagnosticRecords = std::vector<DiagnosticRecord>;
using DiagnosticType =
    update_coordination::datatypes::DT_TavriUpdateCoordination_diagnosticInformation_type;

// One record; a member given as std::nullopt stays absent.
inline DiagnosticRecord Diagnostic(std::optional<std::uint32_t> type,
                                   std::optional<std::vector<std::uint8_t>> data) {
    DiagnosticRecord record;
    if (type) {
        record.type = static_cast<DiagnosticType>(*type);
    }
    if (data) {
        record.data = *data;
    }
    return record;
}

// The one record that reports the OBD driving-cycle initially-set byte.
inline DiagnosticRecords ObdReport(std::uint8_t value) {
    return {Diagnostic(0, std::vector<std::uint8_t>{value})};
}

// The service of the peer library on a peer process of its own, built with its instance and the
// records it reports first; not offered yet.
using UpdateCoordinationPeer = tdia::peer::InOwnProcess<tdia::peer::UpdateCoordination>;

}  // namespace tdia::test

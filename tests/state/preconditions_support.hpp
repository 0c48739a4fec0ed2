// The programming preconditions connected to the simulated vehicle services, and the handler
// names that begin their lines.
#pragma once

#include <memory>
#include <stdexcept>

#include "ara/log/capture.h"
#include "state/programming_preconditions.hpp"
#include "state/vehicle_peers.hpp"
#include "support/log_lines.hpp"
#include "support/wait.hpp"

namespace tdia::test {

inline constexpr const char* kVelocityHandler =
    "ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated";
inline constexpr const char* kDisplayValuesHandler =
    "ProgrammingPreconditionsImpl::PowertrainDisplayValuesUpdated";
inline constexpr const char* kStatusHandler =
    "ProgrammingPreconditionsImpl::PowertrainStatusUpdated";
inline constexpr const char* kGetProgPrecond = "ProgrammingPreconditionsImpl::GetProgPrecond";

// Builds the programming preconditions and waits until they have taken in what the peers offer:
// each field handler has been called once (with the field's current value, empty, or with the
// news that the service is absent), and, while the pre-condition service is offered, a call has
// reached it. Then the log and the service's call count start afresh.
inline std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> ConnectPreconditions(
    VehiclePeers& peers, ara::log::LogCapture& log) {
    auto preconditions = std::make_shared<tavri::diag::ProgrammingPreconditionsImpl>();
    for (const char* handler : {kVelocityHandler, kDisplayValuesHandler, kStatusHandler}) {
        if (!WaitForLines(log, handler, 1)) {
            throw std::runtime_error(std::string{handler} + " was never called");
        }
    }
    if (peers.precondition.Offered() && !WaitUntil([&] {
            preconditions->GetProgPrecond();
            return peers.precondition.Calls() > 0;
        })) {
        throw std::runtime_error("the pre-condition service was never found");
    }
    peers.precondition.ResetCalls();
    log.Clear();
    return preconditions;
}

}  // namespace tdia::test

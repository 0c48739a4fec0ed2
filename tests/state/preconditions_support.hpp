// The programming preconditions connected to the simulated vehicle services, and the handler
// names that begin their lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "access/peer_waits.hpp"
#include "ara/log/capture.h"
#include "interfaces/obd_driving_cycle_receiver.hpp"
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

// Waits until programming preconditions just built have taken in what the peers offer:
// each field handler has been called once (with the field's current value, empty, or with the
// news that the service is absent), and, while the pre-condition service is offered, a call has
// reached it. Then the log and the service's call count start afresh.
inline std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> ConnectPreconditions(
    VehiclePeers& peers, ara::log::LogCapture& log,
    std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> preconditions) {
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

// The same for preconditions that wait for the pre-condition service at most `bound`, behind
// an unanswered call at most `queueGrace`, and end their waits when `waits` is stopped.
inline std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> ConnectPreconditions(
    VehiclePeers& peers, ara::log::LogCapture& log, tavri::tools::PeerWaits& waits,
    std::chrono::steady_clock::duration bound,
    std::chrono::steady_clock::duration queueGrace =
        tavri::diag::ProgrammingPreconditionsImpl::kDefaultQueueGrace) {
    return ConnectPreconditions(
        peers, log,
        std::make_shared<tavri::diag::ProgrammingPreconditionsImpl>(waits, bound, queueGrace));
}

// The same with waits of their own and the usual bound, which a caller queued behind another
// may use up too: on a loaded machine an answering service can take longer than the grace after
// which queued callers give up, and a caller that gives up never asks the service. The tests of
// that grace choose it themselves.
inline std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> ConnectPreconditions(
    VehiclePeers& peers, ara::log::LogCapture& log) {
    struct Owned {
        tavri::tools::PeerWaits waits;
        tavri::diag::ProgrammingPreconditionsImpl preconditions{
            waits, tavri::tools::PeerWaits::kDefaultBound, tavri::tools::PeerWaits::kDefaultBound};
    };
    auto owned = std::make_shared<Owned>();
    return ConnectPreconditions(
        peers, log,
        std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl>{owned, &owned->preconditions});
}

// What the vehicle services report, all in one record each.
struct Vehicle {
    std::uint32_t velocity;
    bool powertrainActive;
    std::uint32_t propulsionState;
};

// Sends the vehicle's values and waits until every handler has taken its value in and the
// preconditions show them; false after the time-out.
inline bool Drive(VehiclePeers& peers, const tavri::diag::ProgrammingPreconditions& preconditions,
                  const ara::log::LogCapture& log, const Vehicle& vehicle) {
    const char* handlers[] = {kVelocityHandler, kDisplayValuesHandler, kStatusHandler};
    std::size_t before[3];
    for (std::size_t handler = 0; handler < 3; ++handler) {
        before[handler] = CountLines(log, handlers[handler]);
    }
    peers.chassis.SetVelocity({LogicalVelocity(vehicle.velocity)});
    peers.powertrain.SetDisplayValues({PowertrainActive(vehicle.powertrainActive)});
    peers.powertrain.SetStatus({PropulsionState(vehicle.propulsionState)});
    // Each of these values is answered with one line.
    for (std::size_t handler = 0; handler < 3; ++handler) {
        if (!WaitForLines(log, handlers[handler], before[handler] + 1)) {
            return false;
        }
    }
    return WaitUntil([&] {
        return preconditions.GetVelocityPrecondition() == (vehicle.velocity <= 500) &&
               preconditions.PowertrainActivePrecondition() == !vehicle.powertrainActive &&
               preconditions.PowertrainAndPropulsionStatePrecondition() ==
                   (vehicle.propulsionState == 0);
    });
}

// Stands in for the OBD driving-cycle tracker: the initially-set flag as the test sets it.
class ObdFlag : public tavri::obd_driving_cycle::IObdDrivingCycleReceiver {
  public:
    explicit ObdFlag(bool set = false) : m_set{set} {}
    bool GetObdDrivingCycleInitiallySet() const override { return m_set; }
    void Set(bool set) { m_set = set; }

  private:
    std::atomic<bool> m_set;
};

}  // namespace tdia::test

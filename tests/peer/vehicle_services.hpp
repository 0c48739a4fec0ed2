// Simulated vehicle and platform services for tests: each offers its interface at once, with
// values the test sets and changes, as the services of other processes would on the ECU.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "qm/swl/ProgrammingPreCondition.h"
#include "zul/services/chassis/Chassis.h"
#include "zul/services/clampcontrol/ClampControl.h"
#include "zul/services/distance/Distance.h"
#include "zul/services/immobilizer/Immobilizer.h"
#include "zul/services/powertrain/Powertrain.h"
#include "zul/services/tavriupdatecoordination/TavriUpdateCoordination.h"
#include "zul/services/time/Time.h"

namespace px::com::runtime {
class Peer_process;
}

namespace tdia::peer {

class ClampControl {
  public:
    using Clamp = zul::services::clampcontrol::datatypes::DT_clamps_struct;

    explicit ClampControl(const std::string& instance = "1");
    ~ClampControl();

    void SetClamps(const std::vector<Clamp>& clamps);
    // Terminal 15 (clamp 1) switched on or off.
    void SetTerminal15(bool on);

  private:
    zul::services::clampcontrol::skeleton::ClampControlSkeleton m_skeleton;
};

class Immobilizer {
  public:
    using Info = zul::services::immobilizer::datatypes::DT_info_struct;

    explicit Immobilizer(const std::string& instance = "1");
    ~Immobilizer();

    void SetInfo(const std::vector<Info>& info);
    // One element 1 carrying the vehicle identification number.
    void SetVin(const std::string& vin);

  private:
    zul::services::immobilizer::skeleton::ImmobilizerSkeleton m_skeleton;
};

// The Diagnostic Manager's view of one diagnostic conversation.
class DiagnosticConversation {
  public:
    using Status = px::dm::types::DiagnosticConversationStatusType;

    // Offered at once, with the status "not active"; without a status when reportStatus is
    // false: then a subscriber gets none until one is set. On the pools of a peer process of
    // the test's own when one is given.
    explicit DiagnosticConversation(const std::string& instance,
                                    px::com::runtime::Peer_process* process = nullptr,
                                    bool reportStatus = true);
    ~DiagnosticConversation();

    void Offer();
    void Withdraw();

    void SetActive(bool active);
    void SetStatus(const Status& status);
    // How often Cancel was called so far; waits up to the timeout for at least count calls.
    int Cancels() const;
    bool WaitForCancels(int count, std::chrono::milliseconds timeout) const;

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

// The chassis service; only the velocity is set by tests.
class Chassis {
  public:
    explicit Chassis(const std::string& instance = "1");
    ~Chassis();

    // One velocity element with value type 3 (a logical velocity).
    void SetLogicalVelocity(std::uint32_t velocity);

  private:
    zul::services::chassis::skeleton::ChassisSkeleton m_skeleton;
};

// The powertrain service: whether it is active and its propulsion state.
class Powertrain {
  public:
    explicit Powertrain(const std::string& instance = "1");
    ~Powertrain();

    void SetActive(bool active);
    void SetPropulsionState(std::uint32_t state);

  private:
    zul::services::powertrain::skeleton::PowertrainSkeleton m_skeleton;
};

// The platform's programming pre-condition service; answers every call with the status set, or,
// while silent, none at all.
class ProgrammingPreCondition {
  public:
    explicit ProgrammingPreCondition(std::uint8_t status, const std::string& instance = "1");
    ~ProgrammingPreCondition();

    void SetStatus(std::uint8_t status);
    // Calls received from now on are held without an answer.
    void Silence();
    // Answers the held calls with the status set, and every later call at once.
    void AnswerAgain();
    int Calls() const;
    // Waits up to the timeout until at least count calls have been received.
    bool WaitForCalls(int count, std::chrono::milliseconds timeout) const;

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

// The update-coordination service; tests set the OBD driving-cycle initially-set byte.
class UpdateCoordination {
  public:
    explicit UpdateCoordination(const std::string& instance = "1");
    ~UpdateCoordination();

    // One record of type 0 whose last data byte is the value.
    void SetObdDrivingCycleInitiallySet(std::uint8_t value);

  private:
    zul::services::tavriupdatecoordination::skeleton::TavriUpdateCoordinationSkeleton m_skeleton;
};

// The distance service; tests set the mileage that its distances carry.
class Distance {
  public:
    explicit Distance(const std::string& instance = "1");
    ~Distance();

    // One usable element of type 3 carrying the value.
    void SetMileage(std::uint64_t value);

  private:
    zul::services::distance::skeleton::DistanceSkeleton m_skeleton;
};

// The time service; tests set the UTC time that its times carry.
class Time {
  public:
    explicit Time(const std::string& instance = "1");
    ~Time();

    // One element of type 2 carrying the seconds since 1970-01-01 00:00:00 UTC.
    void SetSecondsSinceEpoch(std::int64_t seconds);

  private:
    zul::services::time::skeleton::TimeSkeleton m_skeleton;
};

}  // namespace tdia::peer

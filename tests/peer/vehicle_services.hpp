// Simulated vehicle and platform services for tests, as the services of other processes on the
// ECU: each with values the test sets and changes record by record. Built in the test's own
// process a service is offered at once; built on a peer process of the test's (see
// service_skeleton.hpp) it is offered and withdrawn when the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer/get_answers.hpp"
#include "peer/service_skeleton.hpp"
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "qm/swl/ProgrammingPreCondition.h"
#include "support/gate.hpp"
#include "zul/services/chassis/Chassis.h"
#include "zul/services/clampcontrol/ClampControl.h"
#include "zul/services/distance/Distance.h"
#include "zul/services/immobilizer/Immobilizer.h"
#include "zul/services/powertrain/Powertrain.h"
#include "zul/services/tavriupdatecoordination/TavriUpdateCoordination.h"
#include "zul/services/time/Time.h"

namespace tdia::peer {

class ClampControl {
  public:
    using Clamp = zul::services::clampcontrol::datatypes::DT_clamps_struct;

    explicit ClampControl(const std::string& instance = "1");
    explicit ClampControl(px::com::runtime::Peer_process& process,
                          const std::string& instance = "1");

    void Offer() { m_skeleton.Offer(); }
    void Withdraw() { m_skeleton.Withdraw(); }

    void SetClamps(const std::vector<Clamp>& clamps);
    // Terminal 15 (clamp 1) switched on or off.
    void SetTerminal15(bool on);

  private:
    ClampControl(px::com::runtime::Peer_process* process, const std::string& instance);

    ServiceSkeleton<zul::services::clampcontrol::skeleton::ClampControlSkeleton> m_skeleton;
};

class Immobilizer {
  public:
    using Info = zul::services::immobilizer::datatypes::DT_info_struct;

    explicit Immobilizer(const std::string& instance = "1");
    explicit Immobilizer(px::com::runtime::Peer_process& process,
                         const std::string& instance = "1");

    void Offer() { m_skeleton.Offer(); }
    void Withdraw() { m_skeleton.Withdraw(); }

    void SetInfo(const std::vector<Info>& info);
    // One element 1 carrying the vehicle identification number.
    void SetVin(const std::string& vin);

  private:
    Immobilizer(px::com::runtime::Peer_process* process, const std::string& instance);

    ServiceSkeleton<zul::services::immobilizer::skeleton::ImmobilizerSkeleton> m_skeleton;
};

// The Diagnostic Manager's view of one diagnostic conversation. Each Cancel is answered as the
// test last said: at once, with a failure of the handler (the caller gets a transport failure),
// or only once the test opens the gate.
class DiagnosticConversation {
  public:
    using Status = px::dm::types::DiagnosticConversationStatusType;
    enum class Answer { kAtOnce, kFailure, kAfterGate };

    // What happened to the conversations that share it, in order: "<instance> cancel" when a
    // Cancel arrives, "<instance> answer" when its answer is sent, "<instance> gave up" when its
    // gate stayed closed.
    class Journal {
      public:
        void Write(std::string entry);
        std::vector<std::string> Entries() const;

      private:
        mutable std::mutex m_mutex;
        std::vector<std::string> m_entries;
    };

    // Offered at once, with the status "not active"; without a status when reportStatus is
    // false: then a subscriber gets none until one is set. On the pools of a peer process of
    // the test's own when one is given.
    explicit DiagnosticConversation(const std::string& instance,
                                    px::com::runtime::Peer_process* process = nullptr,
                                    bool reportStatus = true);
    // On the pools of the peer process with a status whose members are all absent, writing to
    // the journal; not offered yet.
    DiagnosticConversation(px::com::runtime::Peer_process& process, const std::string& instance,
                           Journal& journal);
    // Opens the gate first: a held Cancel must not keep the withdrawal waiting.
    ~DiagnosticConversation();
    DiagnosticConversation(const DiagnosticConversation&) = delete;
    DiagnosticConversation& operator=(const DiagnosticConversation&) = delete;

    void Offer();
    void Withdraw();

    void SetActive(bool active);
    void SetStatus(const Status& status);

    void AnswerWith(Answer answer);
    // Opening it lets the Cancel calls held there, and every later one, be answered.
    tdia::test::Gate& AnswerGate();

    const std::string& Instance() const;
    // How often Cancel was called so far; waits up to the timeout for at least count calls.
    std::size_t Cancels() const;
    bool WaitForCancels(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

// The chassis service; tests set its velocity, every other field stays empty.
class Chassis {
  public:
    using Velocity = zul::services::chassis::datatypes::DT_velocityInfo_struct;

    explicit Chassis(const std::string& instance = "1");
    explicit Chassis(px::com::runtime::Peer_process& process, const std::string& instance = "1");

    void Offer() { m_skeleton.Offer(); }
    void Withdraw() { m_skeleton.Withdraw(); }

    void SetVelocity(const std::vector<Velocity>& records);
    // One velocity element with value type 3 (a logical velocity).
    void SetLogicalVelocity(std::uint32_t velocity);

  private:
    Chassis(px::com::runtime::Peer_process* process, const std::string& instance);

    ServiceSkeleton<zul::services::chassis::skeleton::ChassisSkeleton> m_skeleton;
};

// The powertrain service: its display values (whether it is active) and its status (the
// propulsion state).
class Powertrain {
  public:
    using DisplayValues = zul::services::powertrain::datatypes::DT_displayValues_struct;
    using Status = zul::services::powertrain::datatypes::DT_status_struct;

    explicit Powertrain(const std::string& instance = "1");
    explicit Powertrain(px::com::runtime::Peer_process& process, const std::string& instance = "1");

    void Offer() { m_skeleton.Offer(); }
    void Withdraw() { m_skeleton.Withdraw(); }

    void SetDisplayValues(const std::vector<DisplayValues>& records);
    void SetStatus(const std::vector<Status>& records);
    // One element 1 of each.
    void SetActive(bool active);
    void SetPropulsionState(std::uint32_t state);

  private:
    Powertrain(px::com::runtime::Peer_process* process, const std::string& instance);

    ServiceSkeleton<zul::services::powertrain::skeleton::PowertrainSkeleton> m_skeleton;
};

// The platform's programming pre-condition service. Each GetPreCondition is answered as the test
// last said: with the status set, with the service's application error carrying it, with an
// error reply that carries no payload, by a handler that throws, or held until the test releases
// it.
class ProgrammingPreCondition {
  public:
    enum class Reply { kStatus, kServiceFailed, kErrorWithoutPayload, kHandlerThrows, kHold };

    // In the test's own process, offered at once.
    explicit ProgrammingPreCondition(std::uint8_t status, const std::string& instance = "1");
    // On the pools of the peer process with the status 0; not offered yet.
    explicit ProgrammingPreCondition(px::com::runtime::Peer_process& process,
                                     const std::string& instance = "1");
    ~ProgrammingPreCondition();
    ProgrammingPreCondition(const ProgrammingPreCondition&) = delete;
    ProgrammingPreCondition& operator=(const ProgrammingPreCondition&) = delete;

    void Offer();
    void Withdraw();
    bool Offered() const;

    // How the following calls are answered; status is the answered or the error's byte.
    void Answer(Reply reply, std::uint8_t status = 0);
    void SetStatus(std::uint8_t status);
    // Calls received from now on are held without an answer.
    void Silence();
    // Answers the held calls with the status set, and every later call at once.
    void AnswerAgain();
    // Answers the oldest held call with the status.
    void ReleaseOldest(std::uint8_t status);

    std::size_t Calls() const;
    std::size_t HeldCalls() const;
    // Waits up to the timeout until at least count calls have been received.
    bool WaitForCalls(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    void ResetCalls();
    // Runs at the start of every call, on the service's thread.
    void OnCall(std::function<void()> observer);

  private:
    class Service;
    std::unique_ptr<Service> m_service;
};

// The update-coordination service: the diagnostic information it reports, whose Get follows the
// reports until the test says otherwise.
class UpdateCoordination
    : public GetAnswers<std::vector<
          zul::services::tavriupdatecoordination::datatypes::DT_diagnosticInformation_struct>> {
  public:
    using Record =
        zul::services::tavriupdatecoordination::datatypes::DT_diagnosticInformation_struct;

    explicit UpdateCoordination(const std::string& instance = "1");
    // On the pools of the peer process with the records it reports first; not offered yet.
    UpdateCoordination(px::com::runtime::Peer_process& process, const std::string& instance,
                       std::vector<Record> initial = {});

    void Offer() { m_skeleton.Offer(); }
    void Withdraw() { m_skeleton.Withdraw(); }

    // Stores the records and sends them to the subscribers.
    void Report(std::vector<Record> records);
    // One record of type 0 whose last data byte is the value.
    void SetObdDrivingCycleInitiallySet(std::uint8_t value);

  private:
    UpdateCoordination(px::com::runtime::Peer_process* process, const std::string& instance,
                       std::vector<Record> initial);

    ServiceSkeleton<
        zul::services::tavriupdatecoordination::skeleton::TavriUpdateCoordinationSkeleton>
        m_skeleton;
};

// The distance service: the distances it reports, whose Get follows them until the test says
// otherwise; its notifications stay empty.
class Distance
    : public GetAnswers<std::vector<zul::services::distance::datatypes::DT_distances_struct>> {
  public:
    using Record = zul::services::distance::datatypes::DT_distances_struct;

    explicit Distance(const std::string& instance = "1");
    explicit Distance(px::com::runtime::Peer_process& process, const std::string& instance = "1");

    void Offer() { m_skeleton.Offer(); }
    void Withdraw() { m_skeleton.Withdraw(); }

    void SetDistances(const std::vector<Record>& records);
    // One usable element of type 3 carrying the value.
    void SetMileage(std::uint64_t value);

  private:
    Distance(px::com::runtime::Peer_process* process, const std::string& instance);

    ServiceSkeleton<zul::services::distance::skeleton::DistanceSkeleton> m_skeleton;
};

// The time service: the times it reports, whose Get follows them until the test says otherwise;
// its time settings stay empty.
class Time : public GetAnswers<std::vector<zul::services::time::datatypes::DT_times_struct>> {
  public:
    using Record = zul::services::time::datatypes::DT_times_struct;

    explicit Time(const std::string& instance = "1");
    explicit Time(px::com::runtime::Peer_process& process, const std::string& instance = "1");

    void Offer() { m_skeleton.Offer(); }
    void Withdraw() { m_skeleton.Withdraw(); }

    void SetTimes(const std::vector<Record>& records);
    // One element of type 2 carrying the seconds since 1970-01-01 00:00:00 UTC.
    void SetSecondsSinceEpoch(std::int64_t seconds);

  private:
    Time(px::com::runtime::Peer_process* process, const std::string& instance);

    ServiceSkeleton<zul::services::time::skeleton::TimeSkeleton> m_skeleton;
};

}  // namespace tdia::peer

#include "vehicle_services.hpp"

#include <atomic>

#include "px/com/runtime/component_singleton.h"

namespace tdia::peer {

namespace {
constexpr auto kParallel = px::com::Method_call_processing_mode::kEvent;
}

ClampControl::ClampControl(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.clamps.Update({});
    m_skeleton.notifications.Update({});
    m_skeleton.specialStates.Update({});
    m_skeleton.OfferService();
}

ClampControl::~ClampControl() {
    m_skeleton.StopOfferService();
}

void ClampControl::SetClamps(const std::vector<Clamp>& clamps) {
    m_skeleton.clamps.Update(clamps);
}

void ClampControl::SetTerminal15(bool on) {
    Clamp clamp;
    clamp.clampId = 1U;
    clamp.clampState = on;
    SetClamps({clamp});
}

Immobilizer::Immobilizer(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.info.Update({});
    m_skeleton.notifications.Update({});
    m_skeleton.OfferService();
}

Immobilizer::~Immobilizer() {
    m_skeleton.StopOfferService();
}

void Immobilizer::SetInfo(const std::vector<Info>& info) {
    m_skeleton.info.Update(info);
}

void Immobilizer::SetVin(const std::string& vin) {
    Info element;
    element.elementId = 1U;
    element.vin = vin;
    SetInfo({element});
}

class DiagnosticConversation::Service
    : public px::dm::diagnosticconversation::skeleton::DiagnosticConversationSkeleton {
  public:
    explicit Service(const std::string& instance)
        : DiagnosticConversationSkeleton{qm::com::runtime::Instance_id{instance}, kParallel} {}
    ~Service() override { StopOfferService(); }

    qm::com::Future<void> Cancel() override {
        {
            std::lock_guard<std::mutex> lock{mutex};
            ++cancels;
        }
        changed.notify_all();
        return qm::com::MakeReadyFuture();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int cancels{0};
};

DiagnosticConversation::DiagnosticConversation(const std::string& instance,
                                               px::com::runtime::Peer_process* process,
                                               bool reportStatus) {
    if (process != nullptr) {
        px::com::runtime::Peer_process::Scope scope{*process};
        m_service = std::make_unique<Service>(instance);
    } else {
        m_service = std::make_unique<Service>(instance);
    }
    m_service->Identifier.Update({});
    if (reportStatus) {
        SetActive(false);
    } else {
        // Offerable without a value: a Get is answered, a subscriber gets nothing yet.
        m_service->Status.RegisterGetHandler([] { return qm::com::MakeReadyFuture(Status{}); });
    }
    Offer();
}

DiagnosticConversation::~DiagnosticConversation() = default;

void DiagnosticConversation::Offer() {
    m_service->OfferService();
}

void DiagnosticConversation::Withdraw() {
    m_service->StopOfferService();
}

void DiagnosticConversation::SetActive(bool active) {
    Status status;
    // Any value but 0 means the conversation is not active.
    status.activityStatus = static_cast<px::dm::types::ActivityStatusType>(active ? 0 : 1);
    SetStatus(status);
}

void DiagnosticConversation::SetStatus(const Status& status) {
    m_service->Status.Update(status);
}

int DiagnosticConversation::Cancels() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->cancels;
}

bool DiagnosticConversation::WaitForCancels(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_service->mutex};
    return m_service->changed.wait_for(lock, timeout, [&] { return m_service->cancels >= count; });
}

Chassis::Chassis(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.axes.Update({});
    m_skeleton.espSystemInfo.Update({});
    m_skeleton.notifications.Update({});
    m_skeleton.velocityInfo.Update({});
    m_skeleton.wheels.Update({});
    m_skeleton.OfferService();
}

Chassis::~Chassis() {
    m_skeleton.StopOfferService();
}

void Chassis::SetLogicalVelocity(std::uint32_t velocity) {
    zul::services::chassis::datatypes::DT_velocityInfo_struct element;
    element.elementId = 1U;
    element.logicalVelocity = velocity;
    element.meanVelocityValueType = 3U;
    m_skeleton.velocityInfo.Update({element});
}

Powertrain::Powertrain(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.displayValues.Update({});
    m_skeleton.notifications.Update({});
    m_skeleton.status.Update({});
    m_skeleton.OfferService();
}

Powertrain::~Powertrain() {
    m_skeleton.StopOfferService();
}

void Powertrain::SetActive(bool active) {
    zul::services::powertrain::datatypes::DT_displayValues_struct element;
    element.elementId = 1U;
    element.isPowertrainActive = active;
    m_skeleton.displayValues.Update({element});
}

void Powertrain::SetPropulsionState(std::uint32_t state) {
    zul::services::powertrain::datatypes::DT_status_struct element;
    element.elementId = 1U;
    element.powertrainAndPropulsionState = state;
    m_skeleton.status.Update({element});
}

class ProgrammingPreCondition::Service : public qm::swl::skeleton::ProgrammingPreConditionSkeleton {
  public:
    using Output = qm::swl::ProgrammingPreCondition::GetPreCondition::Output;

    Service(std::uint8_t initial, const std::string& instance)
        : ProgrammingPreConditionSkeleton{qm::com::runtime::Instance_id{instance}, kParallel},
          status{initial} {}
    ~Service() override { StopOfferService(); }

    qm::com::Future<Output> GetPreCondition() override {
        qm::com::Promise<Output> promise;
        auto future = promise.get_future();
        bool answer = true;
        {
            std::lock_guard<std::mutex> lock{mutex};
            ++calls;
            if (silent) {
                held.push_back(std::move(promise));
                answer = false;
            }
        }
        changed.notify_all();
        if (answer) {
            promise.set_value(Answer());
        }
        return future;
    }

    Output Answer() const {
        Output output;
        output.dataElement1 = static_cast<qm::swl::types::PreConditionStatusType>(status.load());
        return output;
    }

    std::atomic<std::uint8_t> status;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int calls{0};
    bool silent{false};
    // Answered when the service speaks again; a call still held when the service goes fails.
    std::vector<qm::com::Promise<Output>> held;
};

ProgrammingPreCondition::ProgrammingPreCondition(std::uint8_t status, const std::string& instance)
    : m_service{std::make_unique<Service>(status, instance)} {
    m_service->OfferService();
}

ProgrammingPreCondition::~ProgrammingPreCondition() = default;

void ProgrammingPreCondition::SetStatus(std::uint8_t status) {
    m_service->status = status;
}

void ProgrammingPreCondition::Silence() {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    m_service->silent = true;
}

void ProgrammingPreCondition::AnswerAgain() {
    std::vector<qm::com::Promise<Service::Output>> held;
    {
        std::lock_guard<std::mutex> lock{m_service->mutex};
        m_service->silent = false;
        held.swap(m_service->held);
    }
    for (auto& promise : held) {
        promise.set_value(m_service->Answer());
    }
}

int ProgrammingPreCondition::Calls() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->calls;
}

bool ProgrammingPreCondition::WaitForCalls(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_service->mutex};
    return m_service->changed.wait_for(lock, timeout, [&] { return m_service->calls >= count; });
}

UpdateCoordination::UpdateCoordination(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.diagnosticInformation.Update({});
    m_skeleton.supplyVoltage.Update({});
    m_skeleton.OfferService();
}

UpdateCoordination::~UpdateCoordination() {
    m_skeleton.StopOfferService();
}

void UpdateCoordination::SetObdDrivingCycleInitiallySet(std::uint8_t value) {
    zul::services::tavriupdatecoordination::datatypes::DT_diagnosticInformation_struct record;
    record.type = zul::services::tavriupdatecoordination::datatypes::
        DT_TavriUpdateCoordination_diagnosticInformation_type::kObdDrivingCycleInitiallySet;
    record.data = std::vector<std::uint8_t>{value};
    m_skeleton.diagnosticInformation.Update({record});
}

Distance::Distance(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.distances.Update({});
    m_skeleton.notifications.Update({});
    m_skeleton.OfferService();
}

Distance::~Distance() {
    m_skeleton.StopOfferService();
}

void Distance::SetMileage(std::uint64_t value) {
    zul::services::distance::datatypes::DT_distances_struct element;
    element.elementType = 3U;
    element.value = value;
    element.qualifier = 0U;
    m_skeleton.distances.Update({element});
}

Time::Time(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.timeSettings.Update({});
    m_skeleton.times.Update({});
    m_skeleton.OfferService();
}

Time::~Time() {
    m_skeleton.StopOfferService();
}

void Time::SetSecondsSinceEpoch(std::int64_t seconds) {
    zul::services::time::datatypes::DT_times_struct element;
    element.elementType = 2U;
    element.secondsSinceEpoch = seconds;
    m_skeleton.times.Update({element});
}

}  // namespace tdia::peer

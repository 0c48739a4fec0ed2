#include "state/programming_preconditions.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ara/log/logging.h"
#include "px/com/exceptions.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::diag {

namespace {

using qm::swl::proxy::ProgrammingPreConditionProxy;

constexpr PreconditionState kInvalid{false, false};

// The pre-condition service's only verdict that forbids programming.
constexpr auto kNotAllowed =
    static_cast<std::uint8_t>(qm::swl::types::PreConditionStatusType::kNotAllowed);

// Value types of a velocity record: the logical velocity applies, or a physical one came.
constexpr std::uint32_t kLogicalValueType = 3;
constexpr std::uint32_t kPhysicalValueType = 4;
// Logical velocities above this one carry no velocity.
constexpr std::uint32_t kHighestLogicalVelocity = 0xFFFC;
// The highest logical velocity at which the ECU may be programmed.
constexpr std::uint32_t kHighestProgrammingVelocity = 500;

// The texts of a handler for an update it cannot use at all.
struct UnusableTexts {
    const char* notAvailable;
    const char* noElementId;
};

// The last record of the update, which alone counts; or null, after the line that says why
// the update cannot be used: the service is gone, the field is empty, or the last record names
// no element.
template <class Record>
const Record* LastUsableRecord(bool available, const std::vector<Record>& records,
                               const UnusableTexts& texts) {
    if (!available || records.empty()) {
        ara::log::LogInfo() << texts.notAvailable << available
                            << ", size: " << static_cast<std::uint64_t>(records.size());
        return nullptr;
    }
    const auto& last = records.back();
    if (!last.elementId.has_value() || *last.elementId == 0) {
        ara::log::LogInfo() << texts.noElementId << last.elementId.has_value();
        return nullptr;
    }
    return &last;
}

// One update of a condition: the field's rule judges the last record, and its verdict is stored
// in one atomic store. An update that cannot be used makes the condition invalid; a rule without
// verdict leaves the condition as it was.
template <class Record, class Rule>
void UpdateCondition(std::atomic<PreconditionState>& condition, bool available,
                     const std::vector<Record>& records, const UnusableTexts& texts, Rule rule) {
    const Record* record = LastUsableRecord(available, records, texts);
    const std::optional<PreconditionState> verdict = record != nullptr ? rule(*record) : kInvalid;
    if (verdict.has_value()) {
        condition.store(*verdict);
    }
}

std::optional<PreconditionState> VelocityRule(
    const zul::services::chassis::datatypes::DT_velocityInfo_struct& record) {
    const auto& valueType = record.meanVelocityValueType;
    const auto& logical = record.logicalVelocity;
    if (valueType.has_value() && *valueType == kLogicalValueType && logical.has_value()) {
        ara::log::LogInfo() << "ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated: "
                               "Velocity ="
                            << *logical;
        if (*logical > kHighestLogicalVelocity) {
            return kInvalid;
        }
        return PreconditionState{true, *logical <= kHighestProgrammingVelocity};
    }
    ara::log::LogInfo() << "ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated: no data,  "
                           "ValueTypeAvail: "
                        << valueType.has_value() << ", LogicalValueAvail: " << logical.has_value();
    if (valueType.has_value()) {
        ara::log::LogInfo() << "ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated: "
                               "meanVelocityValueType = "
                            << *valueType;
    }
    if (logical.has_value()) {
        ara::log::LogInfo() << "ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated: "
                               "LogicalVelocity ="
                            << *logical;
    }
    if (record.physicalVelocity.has_value()) {
        ara::log::LogInfo() << "ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated: "
                               "PhisicalVelocity ="
                            << *record.physicalVelocity;
    }
    if (valueType.has_value() && *valueType == kPhysicalValueType) {
        // A physical velocity says nothing about the logical one: the condition stays as it was.
        ara::log::LogInfo() << "ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated: "
                               "PhysicalVelocityReceived";
        return std::nullopt;
    }
    return kInvalid;
}

std::optional<PreconditionState> PowertrainActiveRule(
    const zul::services::powertrain::datatypes::DT_displayValues_struct& record) {
    const auto& active = record.isPowertrainActive;
    if (!active.has_value()) {
        ara::log::LogInfo() << "ProgrammingPreconditionsImpl::PowertrainDisplayValuesUpdated: "
                               "no valid value of isPowertrainActive available";
        return kInvalid;
    }
    ara::log::LogInfo() << "ProgrammingPreconditionsImpl::PowertrainDisplayValuesUpdated: "
                           "isPowertrainActive value ="
                        << active.has_value() << *active;
    return PreconditionState{true, !*active};
}

std::optional<PreconditionState> PropulsionStateRule(
    const zul::services::powertrain::datatypes::DT_status_struct& record) {
    const auto& state = record.powertrainAndPropulsionState;
    if (!state.has_value()) {
        ara::log::LogInfo() << "ProgrammingPreconditionsImpl::PowertrainStatusUpdated: "
                               "no valid value of powertrainAndPropulsionState available";
        return kInvalid;
    }
    if (*state == 0) {
        ara::log::LogInfo() << "ProgrammingPreconditionsImpl::PowertrainStatusUpdated: "
                               "powertrainAndPropulsionState is 0";
        return PreconditionState{true, true};
    }
    ara::log::LogInfo() << "ProgrammingPreconditionsImpl::PowertrainStatusUpdated: "
                           "powertrainAndPropulsionState value ="
                        << *state;
    return PreconditionState{true, false};
}

}  // namespace

bool ProgrammingPreconditions::ECUProgrammingAllowed() const {
    return GetProgPrecond() && GetVelocityPrecondition() && PowertrainActivePrecondition() &&
           PowertrainAndPropulsionStatePrecondition();
}

ProgrammingPreconditionsImpl::ProgrammingPreconditionsImpl() {
    // The find handler may run before this constructor ends; it touches only the mutex and the
    // proxy, which exist by then.
    m_preConditionFindHandle = std::make_unique<px::com::Find_service_handle>(
        ProgrammingPreConditionProxy::StartFindService(
            [this](px::com::ServiceHandleContainer handles) { PreConditionServiceFound(handles); },
            qm::com::runtime::Instance_id{"*"}));
    try {
        m_velocityWrapper = Follow<VelocityWrapper>(
            "ChassisProxy", &ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated);
        m_displayValuesWrapper = Follow<DisplayValuesWrapper>(
            "PowertrainProxyDisplayValues",
            &ProgrammingPreconditionsImpl::PowertrainDisplayValuesUpdated);
        m_statusWrapper = Follow<StatusWrapper>(
            "PowertrainProxyStatus", &ProgrammingPreconditionsImpl::PowertrainStatusUpdated);
    } catch (...) {
        // No destructor runs for a constructor that fails: the search must not outlive this.
        ProgrammingPreConditionProxy::StopFindService(*m_preConditionFindHandle);
        throw;
    }
}

ProgrammingPreconditionsImpl::~ProgrammingPreconditionsImpl() {
    // Returns only when no run of the find handler is left.
    ProgrammingPreConditionProxy::StopFindService(*m_preConditionFindHandle);
    m_preConditionProxy.reset();
    m_preConditionFindHandle.reset();
    // The wrappers call this object's handlers until they are gone, so they go first, while the
    // conditions that the handlers write still exist.
    m_statusWrapper.reset();
    m_displayValuesWrapper.reset();
    m_velocityWrapper.reset();
}

template <class Wrapper, class Value>
std::unique_ptr<Wrapper> ProgrammingPreconditionsImpl::Follow(
    const char* name, void (ProgrammingPreconditionsImpl::*handler)(bool, Value&)) {
    auto wrapper = std::make_unique<Wrapper>(name, [this, handler](bool available, Value& value) {
        (this->*handler)(available, value);
    });
    wrapper->init();
    return wrapper;
}

void ProgrammingPreconditionsImpl::PreConditionServiceFound(
    const px::com::ServiceHandleContainer& handles) {
    // Waits for a call in progress, so that the call keeps a live proxy to the end.
    std::lock_guard<std::mutex> lock{m_preConditionMutex};
    if (handles.empty()) {
        m_preConditionProxy.reset();
        return;
    }
    m_preConditionProxy = std::make_unique<ProgrammingPreConditionProxy>(handles.front());
}

bool ProgrammingPreconditionsImpl::GetProgPrecond() const {
    try {
        std::lock_guard<std::mutex> lock{m_preConditionMutex};
        if (!m_preConditionProxy) {
            ara::log::LogInfo() << "ProgrammingPreconditionsImpl::GetProgPrecond: "
                                   "ProgrammingPreCondition service is not available";
            return true;
        }
        // The verdict is needed however long the service takes: no time limit.
        const auto status =
            static_cast<std::uint8_t>(m_preConditionProxy->GetPreCondition().get().dataElement1);
        if (status == kNotAllowed) {
            ara::log::LogInfo()
                << "ProgrammingPreconditionsImpl::GetProgPrecond: ProgPreCond is not allowed, "
                   "status = "
                << status;
            return false;
        }
        ara::log::LogInfo()
            << "ProgrammingPreconditionsImpl::GetProgPrecond: ProgPreCond is allowed, status = "
            << status;
        return true;
    } catch (const px::com::Transport_exception& error) {
        // A service that cannot be reached does not hold programming back.
        ara::log::LogError() << "ProgrammingPreconditionsImpl::GetProgPrecond:"
                             << "Calling GetPreCondition() on ProgrammingPreConditionProxy failed "
                                "with error:"
                             << error.what();
        return true;
    }
}

bool ProgrammingPreconditionsImpl::Evaluate(const AtomicState& condition) {
    const PreconditionState state = condition.load();
    return state.valid ? state.fulfilled : true;
}

bool ProgrammingPreconditionsImpl::GetVelocityPrecondition() const {
    return Evaluate(m_velocity);
}

bool ProgrammingPreconditionsImpl::PowertrainActivePrecondition() const {
    return Evaluate(m_powertrainActive);
}

bool ProgrammingPreconditionsImpl::PowertrainAndPropulsionStatePrecondition() const {
    return Evaluate(m_propulsionState);
}

void ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated(bool available,
                                                              VelocityInfo& velocityInfo) {
    UpdateCondition(m_velocity, available, velocityInfo,
                    {"ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated: not available, "
                     "service: ",
                     "ProgrammingPreconditionsImpl::ChassisVelocityInfoUpdated: no data of "
                     "elementId, availability: "},
                    VelocityRule);
}

void ProgrammingPreconditionsImpl::PowertrainDisplayValuesUpdated(bool available,
                                                                  DisplayValues& displayValues) {
    UpdateCondition(m_powertrainActive, available, displayValues,
                    {"ProgrammingPreconditionsImpl::PowertrainDisplayValuesUpdated: not "
                     "available, service: ",
                     "ProgrammingPreconditionsImpl::PowertrainDisplayValuesUpdated: no data of "
                     "elementId, availability: "},
                    PowertrainActiveRule);
}

void ProgrammingPreconditionsImpl::PowertrainStatusUpdated(bool available, Status& status) {
    UpdateCondition(m_propulsionState, available, status,
                    {"ProgrammingPreconditionsImpl::PowertrainStatusUpdated: not available, "
                     "service: ",
                     "ProgrammingPreconditionsImpl::PowertrainStatusUpdated: no data of "
                     "elementId, availability: "},
                    PropulsionStateRule);
}

}  // namespace tavri::diag

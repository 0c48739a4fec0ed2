#include "state/programming_preconditions.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ara/log/logging.h"
#include "px/com/exceptions.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::diag {

namespace {

constexpr PreconditionState kInvalid{false, false};

// Why a call of the pre-condition service failed, where the failure is this system's own.
constexpr const char* kTimedOutText = "the call timed out: no answer within the time allowed";
constexpr const char* kTurnTimedOutText =
    "the call timed out: earlier calls took all the time allowed";
constexpr const char* kUnansweredText = "the call timed out: an earlier call is still unanswered";
constexpr const char* kStoppedText = "the call was given up: the application is stopping";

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

ProgrammingPreconditionsImpl::ProgrammingPreconditionsImpl(tools::PeerWaits& waits,
                                                           Clock::duration bound,
                                                           Clock::duration queueGrace)
    : ProgrammingPreconditionsImpl{nullptr, &waits, bound, queueGrace} {}

ProgrammingPreconditionsImpl::ProgrammingPreconditionsImpl()
    : ProgrammingPreconditionsImpl{std::make_unique<tools::PeerWaits>(), nullptr,
                                   tools::PeerWaits::kDefaultBound, kDefaultQueueGrace} {}

ProgrammingPreconditionsImpl::ProgrammingPreconditionsImpl(
    std::unique_ptr<tools::PeerWaits> ownWaits, tools::PeerWaits* waits, Clock::duration bound,
    Clock::duration queueGrace)
    : m_ownWaits{std::move(ownWaits)},
      m_waits{waits != nullptr ? *waits : *m_ownWaits},
      m_bound{bound},
      m_queueGrace{queueGrace} {
    // The find handler may run before this constructor ends; it touches only the mutex and the
    // members it guards, which exist by then.
    m_preConditionFindHandle =
        std::make_unique<px::com::Find_service_handle>(PreConditionProxy::StartFindService(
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
        PreConditionProxy::StopFindService(*m_preConditionFindHandle);
        throw;
    }
}

ProgrammingPreconditionsImpl::~ProgrammingPreconditionsImpl() {
    if (m_ownWaits) {
        m_ownWaits->Stop();
    }
    // Returns only when no run of the find handler is left.
    PreConditionProxy::StopFindService(*m_preConditionFindHandle);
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
    // Goes after the lock is released: a proxy that goes fails the calls still pending on it.
    std::shared_ptr<PreConditionProxy> replaced;
    std::lock_guard<std::mutex> lock{m_preConditionMutex};
    replaced = std::move(m_preConditionProxy);
    // A new proxy has no call given up on it.
    m_unanswered.reset();
    if (!handles.empty()) {
        m_preConditionProxy = std::make_shared<PreConditionProxy>(handles.front());
    }
}

ProgrammingPreconditionsImpl::Turn ProgrammingPreconditionsImpl::TakeTurn(
    Clock::time_point deadline, std::shared_ptr<PreConditionProxy>& proxy,
    std::shared_ptr<PreConditionProxy>& abandoned) const {
    std::unique_lock<std::mutex> lock{m_preConditionMutex};
    for (;;) {
        if (!m_preConditionProxy) {
            return Turn::kNoService;
        }
        if (m_waits.Stopped()) {
            return Turn::kStopped;
        }
        if (!m_calling) {
            if (m_unanswered && !m_unanswered->ended) {
                // The service still owes the answer to a call given up. This caller asks again,
                // on a proxy of its own: the old one goes with that call, so that a service that
                // never answers is owed one call at most, not one for every check.
                auto fresh = std::make_shared<PreConditionProxy>(m_preConditionProxy->GetHandle());
                abandoned = std::exchange(m_preConditionProxy, std::move(fresh));
            }
            m_unanswered.reset();
            m_calling = true;
            m_callStarted = Clock::now();
            proxy = m_preConditionProxy;
            return Turn::kMine;
        }
        // A call that is not answered within the grace makes the service look silent: the
        // callers behind it give up instead of holding a server thread each until their bound,
        // so that one silent service cannot take the threads every other service needs. The time
        // spent waiting here counts against the caller's bound as well.
        const auto now = Clock::now();
        if (now >= deadline) {
            return Turn::kTimedOut;
        }
        const auto graceEnd = m_callStarted + m_queueGrace;
        if (now >= graceEnd) {
            return Turn::kUnanswered;
        }
        qm::com::Promise<void> wake;
        auto woken = wake.get_future();
        m_waitingForTurn.push_back(std::move(wake));
        lock.unlock();
        const auto waited = m_waits.Wait(woken, std::min(deadline, graceEnd) - now);
        lock.lock();
        if (waited == tools::PeerWaitResult::kStopped) {
            return Turn::kStopped;
        }
        // Looks again: the turn may be free now, or the same call may have outlasted the grace.
    }
}

void ProgrammingPreconditionsImpl::EndTurn(const std::shared_ptr<PreConditionProxy>& called,
                                           std::shared_ptr<UnansweredCall> givenUp) const {
    std::vector<qm::com::Promise<void>> waiting;
    {
        std::lock_guard<std::mutex> lock{m_preConditionMutex};
        m_calling = false;
        // A call on a proxy that the find handler has replaced meanwhile says nothing about the
        // new one.
        if (givenUp && called == m_preConditionProxy) {
            m_unanswered = std::move(givenUp);
        }
        waiting.swap(m_waitingForTurn);
    }
    // Every waiting caller looks again: one takes the turn, or all see the call given up.
    for (auto& wake : waiting) {
        wake.set_value();
    }
}

bool ProgrammingPreconditionsImpl::GetProgPrecond() const {
    const auto deadline = Clock::now() + m_bound;
    const auto failed = [](const char* reason) {
        ara::log::LogError() << "ProgrammingPreconditionsImpl::GetProgPrecond:"
                             << "Calling GetPreCondition() on ProgrammingPreConditionProxy failed "
                                "with error:"
                             << reason;
    };
    // A service that cannot be reached does not hold programming back.
    const auto unreachable = [&failed](const char* reason) {
        failed(reason);
        return true;
    };
    // A verdict that was not waited for, or that the service still owes, may be a refusal: it
    // never counts as one that allows programming.
    const auto notWaitedFor = [&failed](const char* reason) {
        failed(reason);
        return false;
    };
    try {
        std::shared_ptr<PreConditionProxy> proxy;
        // Let go here, outside the lock: a proxy that goes fails the call still pending on it.
        std::shared_ptr<PreConditionProxy> abandoned;
        const auto turn = TakeTurn(deadline, proxy, abandoned);
        abandoned.reset();
        switch (turn) {
            case Turn::kMine:
                break;
            case Turn::kNoService:
                ara::log::LogInfo() << "ProgrammingPreconditionsImpl::GetProgPrecond: "
                                       "ProgrammingPreCondition service is not available";
                return true;
            case Turn::kUnanswered:
                return notWaitedFor(kUnansweredText);
            case Turn::kTimedOut:
                return notWaitedFor(kTurnTimedOutText);
            case Turn::kStopped:
                return notWaitedFor(kStoppedText);
        }
        // Ends the turn on every way out, after the verdict's line, so that calls and verdicts
        // follow one another; a call given up stays on record for the next caller.
        class TurnEnd {
          public:
            TurnEnd(const ProgrammingPreconditionsImpl& owner,
                    const std::shared_ptr<PreConditionProxy>& proxy)
                : m_owner{owner}, m_proxy{proxy} {}
            ~TurnEnd() { m_owner.EndTurn(m_proxy, std::move(m_givenUp)); }
            TurnEnd(const TurnEnd&) = delete;
            TurnEnd& operator=(const TurnEnd&) = delete;
            void GiveUp(std::shared_ptr<UnansweredCall> call) { m_givenUp = std::move(call); }

          private:
            const ProgrammingPreconditionsImpl& m_owner;
            const std::shared_ptr<PreConditionProxy>& m_proxy;
            std::shared_ptr<UnansweredCall> m_givenUp;
        } turnEnd{*this, proxy};
        // Shared with the continuation, which marks the call ended when the service answers or
        // fails it, however late.
        auto call = std::make_shared<UnansweredCall>();
        auto answer = proxy->GetPreCondition().then(
            [call](
                qm::com::Future<qm::swl::ProgrammingPreCondition::GetPreCondition::Output> reply) {
                call->ended = true;
                return reply.get();
            });
        const auto waited = m_waits.Wait(answer, deadline - Clock::now());
        if (waited != tools::PeerWaitResult::kAnswered) {
            turnEnd.GiveUp(call);
            return notWaitedFor(waited == tools::PeerWaitResult::kStopped ? kStoppedText
                                                                          : kTimedOutText);
        }
        const auto status = static_cast<std::uint8_t>(answer.get().dataElement1);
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
        return unreachable(error.what());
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

// Whether the ECU may be programmed now: the verdict of the platform's programming pre-condition
// service, asked at the moment of each evaluation, and three conditions cached from vehicle
// fields (velocity, powertrain active, powertrain-and-propulsion state). A condition without
// usable data counts as fulfilled, and an absent pre-condition service as programming allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "access/peer_waits.hpp"
#include "access/proxy_field_wrapper.hpp"
#include "px/com/types.h"
#include "qm/swl/ProgrammingPreCondition.h"
#include "zul/services/chassis/Chassis.h"
#include "zul/services/powertrain/Powertrain.h"

namespace tavri::diag {

class ProgrammingPreconditions {
  public:
    virtual ~ProgrammingPreconditions() = default;

    // The four conditions in turn, the pre-condition service first, so that it is asked on
    // every evaluation; false at the first condition that is not met.
    virtual bool ECUProgrammingAllowed() const;
    // The pre-condition service's verdict; waits for the service a bounded time.
    virtual bool GetProgPrecond() const = 0;
    virtual bool GetVelocityPrecondition() const = 0;
    virtual bool PowertrainActivePrecondition() const = 0;
    virtual bool PowertrainAndPropulsionStatePrecondition() const = 0;

  protected:
    ProgrammingPreconditions() = default;
    ProgrammingPreconditions(const ProgrammingPreconditions&) = default;
    ProgrammingPreconditions& operator=(const ProgrammingPreconditions&) = default;
};

// One cached condition. fulfilled means something only while valid is true.
struct PreconditionState {
    bool valid{false};
    bool fulfilled{false};
};

class ProgrammingPreconditionsImpl : public ProgrammingPreconditions {
  public:
    using VelocityInfo = std::vector<zul::services::chassis::datatypes::DT_velocityInfo_struct>;
    using DisplayValues =
        std::vector<zul::services::powertrain::datatypes::DT_displayValues_struct>;
    using Status = std::vector<zul::services::powertrain::datatypes::DT_status_struct>;

    // How long a caller waits for its turn behind a call that the service has not answered yet.
    static constexpr std::chrono::milliseconds kDefaultQueueGrace{100};

    // Starts the search for the pre-condition service and the three field searches. The calls of
    // the pre-condition service wait at most `bound` each, and end at once when `waits` is
    // stopped; `waits` must outlive this object. A caller queued behind a call that has been
    // unanswered for `queueGrace` gives up.
    explicit ProgrammingPreconditionsImpl(
        tools::PeerWaits& waits,
        std::chrono::steady_clock::duration bound = tools::PeerWaits::kDefaultBound,
        std::chrono::steady_clock::duration queueGrace = kDefaultQueueGrace);
    // The same with waits of its own, stopped when this object goes.
    ProgrammingPreconditionsImpl();
    ~ProgrammingPreconditionsImpl() override;
    ProgrammingPreconditionsImpl(const ProgrammingPreconditionsImpl&) = delete;
    ProgrammingPreconditionsImpl& operator=(const ProgrammingPreconditionsImpl&) = delete;

    // Asks the pre-condition service, one caller at a time. A call that fails in transport counts
    // as allowed, with an error line. A call that is not answered within the bound, or while the
    // waits are stopped, counts as not allowed, with the same error line; so do callers queued
    // behind a call that has been unanswered for the queue grace, without asking. The next caller
    // after a call given up asks again, on a fresh proxy: the one that owes the answer goes.
    bool GetProgPrecond() const override;
    bool GetVelocityPrecondition() const override;
    bool PowertrainActivePrecondition() const override;
    bool PowertrainAndPropulsionStatePrecondition() const override;

    // Called by the field wrappers only: the service's availability and the received field.
    void ChassisVelocityInfoUpdated(bool available, VelocityInfo& velocityInfo);
    void PowertrainDisplayValuesUpdated(bool available, DisplayValues& displayValues);
    void PowertrainStatusUpdated(bool available, Status& status);

  private:
    using VelocityWrapper = tools::ProxyFieldWrapper<
        zul::services::chassis::proxy::ChassisProxy,
        ara::com::internal::proxy::Field<zul::services::chassis::Chassis::velocityInfo>,
        &zul::services::chassis::proxy::ChassisProxy::velocityInfo, VelocityInfo>;
    using DisplayValuesWrapper = tools::ProxyFieldWrapper<
        zul::services::powertrain::proxy::PowertrainProxy,
        ara::com::internal::proxy::Field<zul::services::powertrain::Powertrain::displayValues>,
        &zul::services::powertrain::proxy::PowertrainProxy::displayValues, DisplayValues>;
    using StatusWrapper = tools::ProxyFieldWrapper<
        zul::services::powertrain::proxy::PowertrainProxy,
        ara::com::internal::proxy::Field<zul::services::powertrain::Powertrain::status>,
        &zul::services::powertrain::proxy::PowertrainProxy::status, Status>;

    // Handlers on the client pool write a condition while handlers on the server pool read it:
    // both booleans travel as one lock-free word, so a reader never sees half an update.
    using AtomicState = std::atomic<PreconditionState>;
    static_assert(AtomicState::is_always_lock_free, "a condition must be read without a lock");

    using Clock = std::chrono::steady_clock;
    using PreConditionProxy = qm::swl::proxy::ProgrammingPreConditionProxy;
    // A call of the pre-condition service that its caller gave up; it ends when the service
    // answers it or fails it, perhaps after this object has gone.
    struct UnansweredCall {
        std::atomic<bool> ended{false};
    };
    // How a caller's turn to call the pre-condition service came out.
    enum class Turn { kMine, kNoService, kUnanswered, kTimedOut, kStopped };

    ProgrammingPreconditionsImpl(std::unique_ptr<tools::PeerWaits> ownWaits,
                                 tools::PeerWaits* waits, Clock::duration bound,
                                 Clock::duration queueGrace);

    // The wrapper of one field, its search started, calling the field's handler back.
    template <class Wrapper, class Value>
    std::unique_ptr<Wrapper> Follow(const char* name,
                                    void (ProgrammingPreconditionsImpl::*handler)(bool, Value&));
    void PreConditionServiceFound(const px::com::ServiceHandleContainer& handles);
    // Waits, until the deadline, for the turn to call the service; with kMine the proxy to call.
    // A proxy replaced because it owes an answer is handed out in abandoned, for the caller to
    // let go outside the lock.
    Turn TakeTurn(Clock::time_point deadline, std::shared_ptr<PreConditionProxy>& proxy,
                  std::shared_ptr<PreConditionProxy>& abandoned) const;
    // Ends the turn of a call on this proxy; a call given up goes on record as unanswered until
    // it ends.
    void EndTurn(const std::shared_ptr<PreConditionProxy>& called,
                 std::shared_ptr<UnansweredCall> givenUp) const;
    static bool Evaluate(const AtomicState& condition);

    // The waits of an object built without the waits of an owner; null otherwise.
    std::unique_ptr<tools::PeerWaits> m_ownWaits;
    tools::PeerWaits& m_waits;
    const Clock::duration m_bound;
    const Clock::duration m_queueGrace;
    std::unique_ptr<VelocityWrapper> m_velocityWrapper;
    std::unique_ptr<DisplayValuesWrapper> m_displayValuesWrapper;
    std::unique_ptr<StatusWrapper> m_statusWrapper;
    AtomicState m_velocity{PreconditionState{}};
    AtomicState m_powertrainActive{PreconditionState{}};
    AtomicState m_propulsionState{PreconditionState{}};
    // Guards the proxy and the turns below; never held while the service is waited for, so
    // the find handler never waits for a call.
    mutable std::mutex m_preConditionMutex;
    std::unique_ptr<px::com::Find_service_handle> m_preConditionFindHandle;
    // Shared with the caller whose call is under way, so that the find handler, or the next
    // caller after a call given up, can replace it meanwhile.
    mutable std::shared_ptr<PreConditionProxy> m_preConditionProxy;
    // A caller is calling the service: the others wait for their turn, each within its bound.
    mutable bool m_calling{false};
    // When the call under way was made.
    mutable Clock::time_point m_callStarted{};
    // Woken when the turn ends, to look again.
    mutable std::vector<qm::com::Promise<void>> m_waitingForTurn;
    // The last call given up on the current proxy, until the next caller takes its turn.
    mutable std::shared_ptr<UnansweredCall> m_unanswered;
};

}  // namespace tavri::diag

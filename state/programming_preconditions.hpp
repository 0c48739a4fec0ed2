// Whether the ECU may be programmed now: the verdict of the platform's programming pre-condition
// service, asked at the moment of each evaluation, and three conditions cached from vehicle
// fields (velocity, powertrain active, powertrain-and-propulsion state). A condition without
// usable data counts as fulfilled, and an absent pre-condition service as programming allowed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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
    // The pre-condition service's verdict; blocks until the service answers.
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

    // Starts the search for the pre-condition service and the three field searches.
    ProgrammingPreconditionsImpl();
    ~ProgrammingPreconditionsImpl() override;
    ProgrammingPreconditionsImpl(const ProgrammingPreconditionsImpl&) = delete;
    ProgrammingPreconditionsImpl& operator=(const ProgrammingPreconditionsImpl&) = delete;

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

    // The wrapper of one field, its search started, calling the field's handler back.
    template <class Wrapper, class Value>
    std::unique_ptr<Wrapper> Follow(const char* name,
                                    void (ProgrammingPreconditionsImpl::*handler)(bool, Value&));
    void PreConditionServiceFound(const px::com::ServiceHandleContainer& handles);
    static bool Evaluate(const AtomicState& condition);

    std::unique_ptr<VelocityWrapper> m_velocityWrapper;
    std::unique_ptr<DisplayValuesWrapper> m_displayValuesWrapper;
    std::unique_ptr<StatusWrapper> m_statusWrapper;
    AtomicState m_velocity{PreconditionState{}};
    AtomicState m_powertrainActive{PreconditionState{}};
    AtomicState m_propulsionState{PreconditionState{}};
    // Guards m_preConditionProxy; held across a whole call of the pre-condition service.
    mutable std::mutex m_preConditionMutex;
    std::unique_ptr<px::com::Find_service_handle> m_preConditionFindHandle;
    std::unique_ptr<qm::swl::proxy::ProgrammingPreConditionProxy> m_preConditionProxy;
};

}  // namespace tavri::diag

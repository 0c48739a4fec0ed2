// The services that the programming preconditions follow, in one peer process of the in-process
// transport: the chassis velocity, the powertrain's display values and status, and the platform's
// programming pre-condition service; and the records that tests set in them.
#pragma once

#include <cstdint>
#include <optional>

#include "peer/vehicle_services.hpp"
#include "px/com/runtime/component_singleton.h"
#include "qm/com/optional.h"

namespace tdia::test {

using VelocityRecord = tdia::peer::Chassis::Velocity;
using DisplayValuesRecord = tdia::peer::Powertrain::DisplayValues;
using StatusRecord = tdia::peer::Powertrain::Status;

// Sets the member when the value is given; leaves it absent otherwise.
template <class T>
void SetIfGiven(qm::com::optional<T>& member, const std::optional<T>& value) {
    if (value) {
        member = *value;
    }
}

// A velocity record of element 1; members left out are absent.
inline VelocityRecord Velocity(std::optional<std::uint32_t> valueType,
                               std::optional<std::uint32_t> logical,
                               std::optional<float> physical = std::nullopt,
                               std::optional<std::uint32_t> elementId = 1U) {
    VelocityRecord record;
    SetIfGiven(record.elementId, elementId);
    SetIfGiven(record.meanVelocityValueType, valueType);
    SetIfGiven(record.logicalVelocity, logical);
    SetIfGiven(record.physicalVelocity, physical);
    return record;
}

// A logical velocity that applies (value type 3).
inline VelocityRecord LogicalVelocity(std::uint32_t logical) {
    return Velocity(3U, logical);
}

inline DisplayValuesRecord PowertrainActive(std::optional<bool> active,
                                            std::optional<std::uint32_t> elementId = 1U) {
    DisplayValuesRecord record;
    SetIfGiven(record.elementId, elementId);
    SetIfGiven(record.isPowertrainActive, active);
    return record;
}

inline StatusRecord PropulsionState(std::optional<std::uint32_t> state,
                                    std::optional<std::uint32_t> elementId = 1U) {
    StatusRecord record;
    SetIfGiven(record.elementId, elementId);
    SetIfGiven(record.powertrainAndPropulsionState, state);
    return record;
}

// The three services in one peer process, none offered yet. The process goes last.
struct VehiclePeers {
    px::com::runtime::Peer_process process;
    tdia::peer::Chassis chassis{process};
    tdia::peer::Powertrain powertrain{process};
    tdia::peer::ProgrammingPreCondition precondition{process};

    void OfferAll() {
        chassis.Offer();
        powertrain.Offer();
        precondition.Offer();
    }
};

}  // namespace tdia::test

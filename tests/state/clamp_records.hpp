// The clamp records that tests give the clamp-control service of the peer library.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "peer/vehicle_services.hpp"
#include "vehicle_peers.hpp"

namespace tdia::test {

using ClampRecord = tdia::peer::ClampControl::Clamp;
using Clamps = std::vector<ClampRecord>;

// One clamp element; members left out are absent.
inline ClampRecord Clamp(std::optional<std::uint32_t> clampId, std::optional<bool> state) {
    ClampRecord record;
    SetIfGiven(record.clampId, clampId);
    SetIfGiven(record.clampState, state);
    return record;
}

inline const ClampRecord kTerminal15On = Clamp(1U, true);
inline const ClampRecord kTerminal15Off = Clamp(1U, false);

}  // namespace tdia::test

// The vehicle's distance and time services as the extended-data-record elements read them: both
// services of the peer library offered from one peer process, each answering the Get of its field
// as the test chooses; and the records that tests give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "peer/vehicle_services.hpp"
#include "px/com/runtime/component_singleton.h"

namespace tdia::test {

using DistanceRecord = tdia::peer::Distance::Record;
using TimeRecord = tdia::peer::Time::Record;

// A distance element; members given as std::nullopt stay absent.
inline DistanceRecord Distance(std::optional<std::uint32_t> type,
                               std::optional<std::uint64_t> value,
                               std::optional<std::uint32_t> status,
                               std::optional<std::uint32_t> qualifier) {
    DistanceRecord record;
    if (type)
        record.elementType = *type;
    if (value)
        record.value = *value;
    if (status)
        record.status = *status;
    if (qualifier)
        record.qualifier = *qualifier;
    return record;
}

// The usable mileage element: type 3, the value, qualifier 0.
inline DistanceRecord Mileage(std::uint64_t value) {
    return Distance(3U, value, std::nullopt, 0U);
}

// A time element of the type with the seconds since 1970, when given.
inline TimeRecord Time(std::optional<std::uint32_t> type, std::optional<std::int64_t> seconds) {
    TimeRecord record;
    if (type)
        record.elementType = *type;
    if (seconds)
        record.secondsSinceEpoch = *seconds;
    // Members that are not read, present so that they travel too.
    record.value1 = std::string{"UTC"};
    record.value5 = 7U;
    return record;
}

// Both services in one peer process, not offered yet. The process goes last.
struct DataRecordPeers {
    px::com::runtime::Peer_process process;
    tdia::peer::Distance distance{process};
    tdia::peer::Time time{process};
};

}  // namespace tdia::test

// The lines that the OBD driving-cycle tracker writes for each report, and the delivery of a
// report to a tracker with the wait until it has been handled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/log_lines.hpp"
#include "update_coordination_peer.hpp"

namespace tdia::test::obd {

inline const std::string kRule = "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: ";

// A line of the update rule: its text, then the values appended to it.
inline LogLine Rule(const std::string& text, std::vector<ara::log::Argument> values = {}) {
    std::vector<ara::log::Argument> arguments{kRule + text};
    arguments.insert(arguments.end(), values.begin(), values.end());
    return InfoLine(std::move(arguments));
}
inline LogLine NotAvailable(bool service, std::uint64_t size) {
    return InfoLine({kRule + "not available, service: ", service, ", size: ", size});
}
inline LogLine Size(std::uint64_t size) {
    return Rule("size =", {size});
}
inline LogLine Value(std::uint8_t value) {
    return Rule("value =", {value});
}
inline LogLine OtherType(std::int32_t type) {
    return Rule("type: ", {type});
}
inline const LogLine kTypeAbsent = Rule("no data of type, availability: ", {false});
inline const LogLine kTypePresent = Rule("no data of type, availability: ", {true});
inline const LogLine kNoData = Rule("data.value has no value");
inline const LogLine kEmptyData = Rule("no data in vector value.value()");
inline const LogLine kOutOfRange = Rule("value out of range");

// A record of a type that the tracker never interprets; its lines tell that every report sent
// before it has been handled.
inline constexpr std::int32_t kMarkerType = 9;
inline const DiagnosticRecords kMarker{Diagnostic(kMarkerType, std::nullopt)};

// Reports the records and waits until the tracker has handled them: their last line has been
// written, and a marker reported after them has been handled too. False when either did not
// happen.
inline bool Deliver(UpdateCoordinationPeer& peer, const ara::log::LogCapture& log,
                    const DiagnosticRecords& records, const LogLine& lastLine) {
    return DeliverThenMark(
        log, [&] { peer.Report(records); }, lastLine, [&] { peer.Report(kMarker); },
        OtherType(kMarkerType));
}

}  // namespace tdia::test::obd

// The vehicle's immobilizer service as the tests need it: the service of the peer library in a
// peer process of its own, offered and withdrawn on demand, reporting the info records the test
// sets; the lines with which the immobilizer manager handles them, and the delivery of records
// with the wait until the manager has handled them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer/service_skeleton.hpp"
#include "peer/vehicle_services.hpp"
#include "support/log_lines.hpp"

namespace tdia::test {

using InfoRecord = tdia::peer::Immobilizer::Info;
using InfoRecords = std::vector<InfoRecord>;

// One record; a member given as std::nullopt stays absent.
inline InfoRecord Info(std::optional<std::uint32_t> elementId, std::optional<std::string> vin) {
    InfoRecord record;
    if (elementId) {
        record.elementId = *elementId;
    }
    if (vin) {
        record.vin = *vin;
    }
    return record;
}

// The one record that carries a VIN: element 1.
inline InfoRecords VinReport(const std::string& vin) {
    return {Info(1U, vin)};
}

// The service of the peer library on a peer process of its own whose each offer starts with an
// empty info field.
using ImmobilizerPeer = tdia::peer::Restarting<tdia::peer::Immobilizer>;

namespace immobilizer {

inline const std::string kHandler = "ImmobilizerMgr::ImmobilizerInfoUpdated: ";
inline const LogLine kNotAvailable = InfoLine({kHandler + "not available!"});
inline const LogLine kUnknownElement = WarnLine({kHandler + "elementId has none or unknown value"});
inline const LogLine kNotYet = InfoLine({kHandler + "VIN not available yet"});
inline LogLine VinLine(const std::string& vin) {
    return InfoLine({kHandler + "VIN=", vin});
}

// Reports the records and waits until the manager has handled them; an empty report, which
// changes nothing, marks their end.
inline bool Deliver(ImmobilizerPeer& peer, const ara::log::LogCapture& log,
                    const InfoRecords& records, const LogLine& lastLine) {
    return DeliverThenMark(
        log, [&] { peer->SetInfo(records); }, lastLine, [&] { peer->SetInfo({}); }, kNotAvailable);
}

// Reports the one record of this VIN and waits until the manager has handled it.
inline bool DeliverVin(ImmobilizerPeer& peer, const ara::log::LogCapture& log,
                       const std::string& vin) {
    return Deliver(peer, log, VinReport(vin), VinLine(vin));
}

}  // namespace immobilizer

}  // namespace tdia::test

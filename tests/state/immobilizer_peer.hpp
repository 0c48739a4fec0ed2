// The vehicle's immobilizer service as the tests need it: the simulated service of tests/peer in
// a peer process of its own, offered and withdrawn on demand, reporting the info records the test
// sets; the lines with which the immobilizer manager handles them, and the delivery of records
// with the wait until the manager has handled them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/vehicle_services.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/log_lines.hpp"

namespace tdia::test {

using InfoRecord = zul::services::immobilizer::datatypes::DT_info_struct;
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

class ImmobilizerPeer {
  public:
    explicit ImmobilizerPeer(std::string instance = "1") : m_instance{std::move(instance)} {}

    // Offers the service with an empty info field.
    void Offer() {
        px::com::runtime::Peer_process::Scope scope{m_process};
        m_service = std::make_unique<tdia::peer::Immobilizer>(m_instance);
    }
    void Withdraw() { m_service.reset(); }
    void Report(const InfoRecords& records) { m_service->SetInfo(records); }

  private:
    px::com::runtime::Peer_process m_process;
    std::string m_instance;
    // Goes before its process.
    std::unique_ptr<tdia::peer::Immobilizer> m_service;
};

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
        log, [&] { peer.Report(records); }, lastLine, [&] { peer.Report({}); }, kNotAvailable);
}

// Reports the one record of this VIN and waits until the manager has handled it.
inline bool DeliverVin(ImmobilizerPeer& peer, const ara::log::LogCapture& log,
                       const std::string& vin) {
    return Deliver(peer, log, VinReport(vin), VinLine(vin));
}

}  // namespace immobilizer

}  // namespace tdia::test

// How the entity acknowledges a tester's diagnostic message, and whether its user data goes on
// to the UDS server: a pure function, so that a table of cases pins it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "doip_codec.hpp"

namespace tdia::dm::doip {

struct DiagnosticFacts {
    bool activated{};              // routing is activated on the connection,
    std::uint16_t testerSource{};  // for this tester
    std::uint16_t logicalAddress{};
    std::uint16_t functionalAddress{};
    std::size_t maxUserData{};  // the largest request the UDS server takes
};

struct DiagnosticVerdict {
    std::uint16_t type{};  // payload::kDiagnosticAck or payload::kDiagnosticNack
    Bytes payload;
    bool close{};  // the connection ends once the acknowledgement has gone
    bool deliver{};
    bool functional{};
};

DiagnosticVerdict CheckDiagnosticMessage(const DiagnosticMessage& message,
                                         const DiagnosticFacts& facts);

}  // namespace tdia::dm::doip

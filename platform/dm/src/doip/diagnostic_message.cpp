#include "doip/diagnostic_message.hpp"

namespace tdia::dm::doip {

DiagnosticVerdict CheckDiagnosticMessage(const DiagnosticMessage& message,
                                         const DiagnosticFacts& facts) {
    const auto refuse = [&](std::uint16_t source, std::uint8_t code, bool close) {
        return DiagnosticVerdict{payload::kDiagnosticNack,
                                 DiagnosticAckPayload(source, message.source, code), close, false,
                                 false};
    };
    if (!facts.activated || message.source != facts.testerSource) {
        return refuse(facts.logicalAddress, diag::kInvalidSource, true);
    }
    const bool functional = message.target == facts.functionalAddress;
    if (message.target != facts.logicalAddress && !functional) {
        return refuse(message.target, diag::kUnknownTarget, false);
    }
    if (message.size > facts.maxUserData) {
        return refuse(message.target, diag::kMessageTooLarge, false);
    }
    return {payload::kDiagnosticAck,
            DiagnosticAckPayload(message.target, message.source, diag::kAck), false, true,
            functional};
}

}  // namespace tdia::dm::doip

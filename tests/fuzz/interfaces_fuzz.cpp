// Arbitrary bytes into the decoders of generated interfaces: the records of the consumed
// services, a provided method's request and result, and the rebuilding of an application error
// from a reply payload.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

#include "ara/com/internal/codec.h"
#include "fuzz_checks.h"
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "px/dm/types.h"
#include "zul/services/clampcontrol/ClampControl.h"
#include "zul/services/diag/d_f1b4/DataIdentifier_TechnicalSpecificationsVersion.h"
#include "zul/services/immobilizer/Immobilizer.h"

namespace {

using namespace tdia::fuzz;
using F1b4 = zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion;

void CheckRequest(const std::uint8_t* data, std::size_t size) {
    try {
        ara::com::internal::DecodeArguments<F1b4::Read::Arguments>(data, size);
    } catch (const std::out_of_range&) {
    }
}

void CheckErrorReply(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> payload(data, data + size);
    for (const std::uint8_t id : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{0x80}}) {
        const auto error = F1b4::Read::GetApplicationErrorExceptionPtr(id, payload);
        if ((error != nullptr) != (id == 2 && !payload.empty())) {
            Fail("UDSServiceFailed", "rebuilt for the wrong identifier or payload");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckValue<std::vector<zul::services::clampcontrol::datatypes::DT_clamps_struct>>("clamps",
                                                                                      data, size);
    CheckValue<std::vector<zul::services::immobilizer::datatypes::DT_info_struct>>("info", data,
                                                                                   size);
    CheckValue<px::dm::types::DiagnosticConversationStatusType>("conversation status", data, size);
    CheckMembers<F1b4::Read::Output>("0xF1B4 Read output", data, size);
    CheckRequest(data, size);
    CheckErrorReply(data, size);
    return 0;
}

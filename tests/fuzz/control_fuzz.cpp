// Arbitrary bytes from another process into the decoder of the transport's own messages. Refusing
// them is fine; crashing, reading outside them or throwing anything but the decoder's own errors
// is not. A message that decodes must be encoded as a whole message of the transport, whose payload
// is the decoded part of the input, and decode again to the same message.
//
// Input: two bytes of the kind (the header's method identifier), then the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "control.h"
#include "fuzz_checks.h"
#include "px/com/someip/message.h"

namespace {

namespace control = px::com::binding::internal::control;
using tdia::fuzz::Fail;

bool TryDecode(std::uint16_t kind, const std::uint8_t* payload, std::size_t size,
               control::Message& message) {
    try {
        message = control::Decode(kind, payload, size);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto kind = static_cast<std::uint16_t>((data[0] << 8U) | data[1]);
    // A copy of exactly the payload, so that a read outside it is caught.
    const std::vector<std::uint8_t> payload(data + 2, data + size);
    control::Message first;
    if (!TryDecode(kind, payload.data(), payload.size(), first)) {
        return 0;
    }
    const auto wire = control::Encode(first);
    px::com::someip::MessageHeader header;
    try {
        header = px::com::someip::DecodeHeader(wire.data(), wire.size());
    } catch (const std::exception& error) {
        Fail("control", error.what());
    }
    if (header.service_id != px::com::binding::internal::kControlService ||
        header.method_id != kind ||
        header.message_type != px::com::someip::MessageType::kRequestNoReturn) {
        Fail("control", "encoded with another header");
    }
    const std::size_t encoded = wire.size() - px::com::someip::kHeaderSize;
    if (encoded > payload.size() ||
        !std::equal(wire.begin() + px::com::someip::kHeaderSize, wire.end(), payload.begin())) {
        Fail("control", "encoded payload is not the decoded part of the input");
    }
    control::Message second;
    if (!TryDecode(kind, wire.data() + px::com::someip::kHeaderSize, encoded, second) ||
        !(second == first)) {
        Fail("control", "the encoded message does not decode to the same message");
    }
    return 0;
}

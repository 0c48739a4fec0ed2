#include "px/com/someip/message.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "px/com/someip/serialization.h"

namespace px::com::someip {

namespace {

// The header's length field counts the bytes from the client identifier on.
constexpr std::size_t kLengthCovered = kHeaderSize - 8;

}  // namespace

std::vector<std::uint8_t> EncodeMessage(MessageHeader header,
                                        const std::vector<std::uint8_t>& payload) {
    if (payload.size() > std::numeric_limits<std::uint32_t>::max() - kLengthCovered) {
        throw std::length_error("SOME/IP payload too large for the header's length field");
    }
    header.length = static_cast<std::uint32_t>(kLengthCovered + payload.size());

    serialization::Serializer out;
    out.reserve(kHeaderSize + payload.size());
    out.write_u16(header.service_id);
    out.write_u16(header.method_id);
    out.write_u32(header.length);
    out.write_u16(header.client_id);
    out.write_u16(header.session_id);
    out.write_u8(header.protocol_version);
    out.write_u8(header.interface_version);
    out.write_u8(static_cast<std::uint8_t>(header.message_type));
    out.write_u8(header.return_code);
    out.write_bytes(payload.data(), payload.size());
    return out.take();
}

MessageHeader DecodeHeader(const std::uint8_t* data, std::size_t size) {
    serialization::Deserializer in{data, size};
    MessageHeader header;
    header.service_id = in.read_u16();
    header.method_id = in.read_u16();
    header.length = in.read_u32();
    header.client_id = in.read_u16();
    header.session_id = in.read_u16();
    header.protocol_version = in.read_u8();
    header.interface_version = in.read_u8();
    header.message_type = static_cast<MessageType>(in.read_u8());
    header.return_code = in.read_u8();

    const std::size_t given = size - 8;
    if (header.length > given) {
        throw std::out_of_range(
            "SOME/IP message shorter than its length field: " + std::to_string(given) + " of " +
            std::to_string(header.length) + " bytes");
    }
    if (header.length < given) {
        throw std::invalid_argument(
            "SOME/IP message longer than its length field: " + std::to_string(given) +
            " bytes, length field " + std::to_string(header.length));
    }
    if (header.protocol_version != kProtocolVersion) {
        throw std::invalid_argument("SOME/IP protocol version " +
                                    std::to_string(header.protocol_version) + " is not supported");
    }
    return header;
}

}  // namespace px::com::someip

/*
 * Builds and checks SOME/IP message headers. EncodeMessage writes the header fields big-endian in
 * front of a payload and fills in the length field from the payload size. DecodeHeader reads the
 * fields back through the serialization Deserializer. It refuses a buffer whose size disagrees
 * with that length field, or whose protocol version differs from kProtocolVersion.
 */
#include "px/com/someip/message.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "px/com/someip/serialization.h"

namespace px::com::someip {

namespace {

// The header's length field counts the bytes from the client identifier on.
constexpr std::size_t kLengthCovered = kHeaderSize - 8;

// Returns kLengthCovered plus the payload size, or throws length_error when that sum would not fit
// 32 bits; the check subtracts from the maximum so the sum itself cannot wrap.
std::uint32_t LengthField(std::size_t payload) {
    if (payload > std::numeric_limits<std::uint32_t>::max() - kLengthCovered) {
        throw std::length_error("SOME/IP payload too large for the header's length field");
    }
    return static_cast<std::uint32_t>(kLengthCovered + payload);
}

}  // namespace

// The caller supplies out with room for kHeaderSize plus payload.size() bytes; the header's own
// length is ignored and replaced. Returns the number of bytes written.
std::size_t EncodeMessage(MessageHeader header, const std::vector<std::uint8_t>& payload,
                          std::uint8_t* out) {
    header.length = LengthField(payload.size());
    // Writes a 16-bit value high byte first, the order that DecodeHeader's reads expect.
    const auto put16 = [&out](std::size_t at, std::uint16_t value) {
        out[at] = static_cast<std::uint8_t>(value >> 8U);
        out[at + 1] = static_cast<std::uint8_t>(value);
    };
    put16(0, header.service_id);
    put16(2, header.method_id);
    // The 32-bit length goes out as two halves, high half first, at bytes 4 to 7.
    put16(4, static_cast<std::uint16_t>(header.length >> 16U));
    put16(6, static_cast<std::uint16_t>(header.length));
    put16(8, header.client_id);
    put16(10, header.session_id);
    out[12] = header.protocol_version;
    out[13] = header.interface_version;
    out[14] = static_cast<std::uint8_t>(header.message_type);
    out[15] = header.return_code;
    std::copy(payload.begin(), payload.end(), out + kHeaderSize);
    return kHeaderSize + payload.size();
}

std::vector<std::uint8_t> EncodeMessage(MessageHeader header,
                                        const std::vector<std::uint8_t>& payload) {
    // Checked before allocating, so an oversized payload throws instead of sizing the vector with
    // a sum that could wrap.
    LengthField(payload.size());
    std::vector<std::uint8_t> message(kHeaderSize + payload.size());
    EncodeMessage(header, payload, message.data());
    return message;
}

MessageHeader DecodeHeader(const std::uint8_t* data, std::size_t size) {
    // Each read throws out_of_range when too few bytes remain, so a buffer under 16 bytes fails in
    // these reads and size - 8 below cannot wrap.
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

    // The bytes after the length field itself; e.g. a 20-byte buffer gives 12, and its length
    // field must then be exactly 12.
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
    // Checked after the length, so a truncated or padded buffer reports its size first.
    if (header.protocol_version != kProtocolVersion) {
        throw std::invalid_argument("SOME/IP protocol version " +
                                    std::to_string(header.protocol_version) + " is not supported");
    }
    return header;
}

}  // namespace px::com::someip

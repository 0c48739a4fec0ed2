// The 16-byte SOME/IP message header that precedes every payload on a transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace px::com::someip {

enum class MessageType : std::uint8_t {
    kRequest = 0x00,
    kRequestNoReturn = 0x01,
    kNotification = 0x02,
    kResponse = 0x80,
    kError = 0x81,
};

// Reply codes as the binding uses them in the header's return-code byte.
namespace reply_code {
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kHandlerFailed = 0x80;     // the handler threw, or a bad request
inline constexpr std::uint8_t kUnknownMethod = 0x81;     // no such method on the service
inline constexpr std::uint8_t kMalformedMessage = 0x82;  // header or message type not valid
inline constexpr std::uint8_t kNotReady = 0x86;          // offered, but calls are not taken
inline constexpr std::uint8_t kServiceNotAvailable = 0xFF;
}  // namespace reply_code

inline constexpr std::uint8_t kProtocolVersion = 0x01;
inline constexpr std::size_t kHeaderSize = 16;
// Event and notifier identifiers travel in the method-identifier field with the top bit set.
inline constexpr std::uint16_t kEventFlag = 0x8000;

struct MessageHeader {
    std::uint16_t service_id{0};
    std::uint16_t method_id{0};
    // The number of bytes after the length field: 8 + the payload size.
    std::uint32_t length{8};
    std::uint16_t client_id{0};
    std::uint16_t session_id{0};
    std::uint8_t protocol_version{kProtocolVersion};
    std::uint8_t interface_version{0};
    MessageType message_type{MessageType::kRequest};
    std::uint8_t return_code{reply_code::kOk};
};

// A header followed by its payload; the header's length is set from the payload.
std::vector<std::uint8_t> EncodeMessage(MessageHeader header,
                                        const std::vector<std::uint8_t>& payload);
// The same into `out`, which holds kHeaderSize + payload.size() bytes; the bytes written.
std::size_t EncodeMessage(MessageHeader header, const std::vector<std::uint8_t>& payload,
                          std::uint8_t* out);

// Decodes the header of a whole message and checks that its length matches the bytes given
// (exactly) and its protocol version is 1. Fewer bytes than the header or its length field needs
// throw std::out_of_range, more bytes than its length field gives or another protocol version
// throw std::invalid_argument. The payload starts at kHeaderSize.
MessageHeader DecodeHeader(const std::uint8_t* data, std::size_t size);

}  // namespace px::com::someip

// DoIP framing (ISO 13400-2): the generic header, the payloads the entity reads and writes, and
// the splitting of a TCP stream into messages. Pure functions over bytes, so that they can be
// fuzzed on their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tdia::dm::doip {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeaderSize = 8;
// The version a vehicle identification request may carry instead of a real one.
constexpr std::uint8_t kDefaultVersion = 0xFF;

namespace payload {
constexpr std::uint16_t kGenericNack = 0x0000;
constexpr std::uint16_t kVehicleIdRequest = 0x0001;
constexpr std::uint16_t kVehicleIdRequestEid = 0x0002;
constexpr std::uint16_t kVehicleIdRequestVin = 0x0003;
constexpr std::uint16_t kVehicleAnnouncement = 0x0004;
constexpr std::uint16_t kRoutingActivationRequest = 0x0005;
constexpr std::uint16_t kRoutingActivationResponse = 0x0006;
constexpr std::uint16_t kAliveCheckRequest = 0x0007;
constexpr std::uint16_t kAliveCheckResponse = 0x0008;
constexpr std::uint16_t kEntityStatusRequest = 0x4001;
constexpr std::uint16_t kEntityStatusResponse = 0x4002;
constexpr std::uint16_t kPowerModeRequest = 0x4003;
constexpr std::uint16_t kPowerModeResponse = 0x4004;
constexpr std::uint16_t kDiagnosticMessage = 0x8001;
constexpr std::uint16_t kDiagnosticAck = 0x8002;
constexpr std::uint16_t kDiagnosticNack = 0x8003;
}  // namespace payload

// Generic header negative acknowledgement codes.
namespace nack {
constexpr std::uint8_t kIncorrectPattern = 0x00;
constexpr std::uint8_t kUnknownPayloadType = 0x01;
constexpr std::uint8_t kMessageTooLarge = 0x02;
constexpr std::uint8_t kOutOfMemory = 0x03;
constexpr std::uint8_t kInvalidPayloadLength = 0x04;
}  // namespace nack

// Routing activation response codes.
namespace activation {
constexpr std::uint8_t kUnknownSource = 0x00;
constexpr std::uint8_t kAllSocketsTaken = 0x01;
constexpr std::uint8_t kDifferentSource = 0x02;
constexpr std::uint8_t kSourceActiveElsewhere = 0x03;
constexpr std::uint8_t kUnsupportedType = 0x06;
constexpr std::uint8_t kSuccess = 0x10;
}  // namespace activation

// Diagnostic message acknowledgement codes.
namespace diag {
constexpr std::uint8_t kAck = 0x00;
constexpr std::uint8_t kInvalidSource = 0x02;
constexpr std::uint8_t kUnknownTarget = 0x03;
constexpr std::uint8_t kMessageTooLarge = 0x04;
constexpr std::uint8_t kTargetUnreachable = 0x06;
}  // namespace diag

// Entity status: the node type of an entity that is a DoIP node, not a gateway.
constexpr std::uint8_t kNodeTypeNode = 0x01;
// Diagnostic power mode: ready.
constexpr std::uint8_t kPowerModeReady = 0x01;

struct Header {
    std::uint8_t version{};
    std::uint16_t type{};
    std::uint32_t length{};
};

// The header of the first 8 bytes; nothing when fewer are given.
std::optional<Header> ParseHeader(const std::uint8_t* data, std::size_t size);

// What the entity does with a header (the generic header handler of the standard).
struct HeaderVerdict {
    bool accept{};
    std::uint8_t nackCode{};  // when not accepted
    bool close{};             // the connection ends after the negative acknowledgement
    bool discard{};           // the payload is skipped, the connection goes on
};
// tcp: the payload types a tester sends over TCP, otherwise those over UDP. maxPayload: the
// largest payload the entity takes.
HeaderVerdict CheckHeader(const Header& header, bool tcp, std::uint32_t maxPayload);

Bytes Frame(std::uint8_t version, std::uint16_t type, const Bytes& payload);

struct RoutingActivationRequest {
    std::uint16_t source{};
    std::uint8_t activationType{};
};
std::optional<RoutingActivationRequest> ParseRoutingActivation(const std::uint8_t* data,
                                                               std::size_t size);
Bytes RoutingActivationResponse(std::uint16_t tester, std::uint16_t entity, std::uint8_t code);

struct DiagnosticMessage {
    std::uint16_t source{};
    std::uint16_t target{};
    const std::uint8_t* data{};
    std::size_t size{};
};
// At least one byte of user data after the two addresses.
std::optional<DiagnosticMessage> ParseDiagnosticMessage(const std::uint8_t* data, std::size_t size);
Bytes DiagnosticMessagePayload(std::uint16_t source, std::uint16_t target, const Bytes& userData);
Bytes DiagnosticAckPayload(std::uint16_t source, std::uint16_t target, std::uint8_t code);

struct EntityIdentity {
    std::array<std::uint8_t, 17> vin{};
    std::uint16_t logicalAddress{};
    std::array<std::uint8_t, 6> eid{};
    std::array<std::uint8_t, 6> gid{};
    bool vinKnown{};
};
// The entity status response: node type, sockets allowed and open, the largest data size.
Bytes EntityStatus(std::uint8_t nodeType, std::uint8_t maxSockets, std::uint8_t openSockets,
                   std::uint32_t maxDataSize);

// Vehicle announcement and identification response, with the VIN/GID synchronisation status.
Bytes VehicleAnnouncement(const EntityIdentity& identity);
// Whether an identification request of this type and payload is to be answered.
bool IdentificationMatches(std::uint16_t type, const std::uint8_t* data, std::size_t size,
                           const EntityIdentity& identity);

// Splits a TCP stream into messages with bounded memory: the buffer never holds more than one
// header and a payload the entity takes; a payload that is too large is skipped without being
// stored.
class StreamReader {
  public:
    struct Event {
        enum class Kind : std::uint8_t { kNone, kMessage, kNack } kind{Kind::kNone};
        Header header{};
        const std::uint8_t* payload{};  // kMessage: valid until the next call
        std::uint8_t nackCode{};
        bool close{};
    };

    StreamReader(std::uint32_t maxPayload, bool tcp) : m_maxPayload{maxPayload}, m_tcp{tcp} {}

    // Takes bytes from [data, data + size) and returns how many were used; stops after the first
    // event, which then is in event. Call again with the rest.
    std::size_t Feed(const std::uint8_t* data, std::size_t size, Event& event);
    // Bytes held now: never more than twice the largest payload taken.
    std::size_t Buffered() const noexcept { return m_buffer.size() + m_payload.size(); }

  private:
    std::uint32_t m_maxPayload;
    bool m_tcp;
    Bytes m_buffer;
    Bytes m_payload;  // the last message's payload, handed out by Feed
    std::optional<Header> m_header;
    std::uint64_t m_skip{0};
};

}  // namespace tdia::dm::doip

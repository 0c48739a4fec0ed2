#include "doip_codec.hpp"

#include <algorithm>
#include <cstring>

namespace tdia::dm::doip {

namespace {

std::uint16_t Get16(const std::uint8_t* data) {
    return static_cast<std::uint16_t>(data[0] << 8U | data[1]);
}

void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8U));
    out.push_back(static_cast<std::uint8_t>(value));
}

bool IsIdentificationRequest(std::uint16_t type) {
    return type == payload::kVehicleIdRequest || type == payload::kVehicleIdRequestEid ||
           type == payload::kVehicleIdRequestVin;
}

// The payload length a type must have: exactly min when max equals it, otherwise a range.
struct LengthRule {
    std::uint16_t type;
    std::uint32_t min;
    std::uint32_t max;
    bool tcp;
};

constexpr LengthRule kRules[] = {
    {payload::kVehicleIdRequest, 0, 0, false},
    {payload::kVehicleIdRequestEid, 6, 6, false},
    {payload::kVehicleIdRequestVin, 17, 17, false},
    {payload::kEntityStatusRequest, 0, 0, false},
    {payload::kPowerModeRequest, 0, 0, false},
    {payload::kRoutingActivationRequest, 7, 11, true},
    {payload::kAliveCheckResponse, 2, 2, true},
    {payload::kDiagnosticMessage, 5, 0xFFFFFFFFU, true},
};

}  // namespace

std::optional<Header> ParseHeader(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderSize) {
        return std::nullopt;
    }
    Header header;
    header.version = data[0];
    if (data[1] != static_cast<std::uint8_t>(~data[0])) {
        // Kept apart from a real version: the pattern check refuses it.
        header.version = 0;
    }
    header.type = Get16(data + 2);
    header.length = static_cast<std::uint32_t>(data[4]) << 24U |
                    static_cast<std::uint32_t>(data[5]) << 16U |
                    static_cast<std::uint32_t>(data[6]) << 8U | data[7];
    return header;
}

HeaderVerdict CheckHeader(const Header& header, bool tcp, std::uint32_t maxPayload) {
    const bool versionKnown =
        header.version == 2 || header.version == 3 ||
        (header.version == kDefaultVersion && !tcp && IsIdentificationRequest(header.type));
    if (!versionKnown) {
        return {false, nack::kIncorrectPattern, true, false};
    }
    const auto rule = std::find_if(std::begin(kRules), std::end(kRules), [&](const LengthRule& r) {
        return r.type == header.type && r.tcp == tcp;
    });
    if (rule == std::end(kRules)) {
        return {false, nack::kUnknownPayloadType, false, true};
    }
    if (header.length > maxPayload) {
        return {false, nack::kMessageTooLarge, false, true};
    }
    // A routing activation request is 7 bytes, or 11 with the OEM-specific part.
    const bool gap = header.type == payload::kRoutingActivationRequest &&
                     header.length != rule->min && header.length != rule->max;
    if (header.length < rule->min || header.length > rule->max || gap) {
        return {false, nack::kInvalidPayloadLength, true, false};
    }
    return {true, 0, false, false};
}

Bytes Frame(std::uint8_t version, std::uint16_t type, const Bytes& payload) {
    Bytes out;
    out.reserve(kHeaderSize + payload.size());
    out.push_back(version);
    out.push_back(static_cast<std::uint8_t>(~version));
    Put16(out, type);
    const auto length = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24U));
    out.push_back(static_cast<std::uint8_t>(length >> 16U));
    out.push_back(static_cast<std::uint8_t>(length >> 8U));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<RoutingActivationRequest> ParseRoutingActivation(const std::uint8_t* data,
                                                               std::size_t size) {
    if (size != 7 && size != 11) {
        return std::nullopt;
    }
    return RoutingActivationRequest{Get16(data), data[2]};
}

Bytes RoutingActivationResponse(std::uint16_t tester, std::uint16_t entity, std::uint8_t code) {
    Bytes out;
    Put16(out, tester);
    Put16(out, entity);
    out.push_back(code);
    out.insert(out.end(), 4, 0);  // reserved by the standard
    return out;
}

std::optional<DiagnosticMessage> ParseDiagnosticMessage(const std::uint8_t* data,
                                                        std::size_t size) {
    if (size < 5) {
        return std::nullopt;
    }
    return DiagnosticMessage{Get16(data), Get16(data + 2), data + 4, size - 4};
}

Bytes DiagnosticMessagePayload(std::uint16_t source, std::uint16_t target, const Bytes& userData) {
    Bytes out;
    out.reserve(4 + userData.size());
    Put16(out, source);
    Put16(out, target);
    out.insert(out.end(), userData.begin(), userData.end());
    return out;
}

Bytes DiagnosticAckPayload(std::uint16_t source, std::uint16_t target, std::uint8_t code) {
    Bytes out;
    Put16(out, source);
    Put16(out, target);
    out.push_back(code);
    return out;
}

Bytes EntityStatus(std::uint8_t nodeType, std::uint8_t maxSockets, std::uint8_t openSockets,
                   std::uint32_t maxDataSize) {
    return {nodeType,
            maxSockets,
            openSockets,
            static_cast<std::uint8_t>(maxDataSize >> 24U),
            static_cast<std::uint8_t>(maxDataSize >> 16U),
            static_cast<std::uint8_t>(maxDataSize >> 8U),
            static_cast<std::uint8_t>(maxDataSize)};
}

Bytes VehicleAnnouncement(const EntityIdentity& identity) {
    Bytes out(identity.vin.begin(), identity.vin.end());
    Put16(out, identity.logicalAddress);
    out.insert(out.end(), identity.eid.begin(), identity.eid.end());
    out.insert(out.end(), identity.gid.begin(), identity.gid.end());
    out.push_back(0x00);                             // no further action required
    out.push_back(identity.vinKnown ? 0x00 : 0x10);  // VIN/GID synchronised, or not yet
    return out;
}

bool IdentificationMatches(std::uint16_t type, const std::uint8_t* data, std::size_t size,
                           const EntityIdentity& identity) {
    switch (type) {
        case payload::kVehicleIdRequest:
            return true;
        case payload::kVehicleIdRequestEid:
            return size == identity.eid.size() &&
                   std::equal(identity.eid.begin(), identity.eid.end(), data);
        case payload::kVehicleIdRequestVin:
            return identity.vinKnown && size == identity.vin.size() &&
                   std::equal(identity.vin.begin(), identity.vin.end(), data);
        default:
            return false;
    }
}

std::size_t StreamReader::Feed(const std::uint8_t* data, std::size_t size, Event& event) {
    event = Event{};
    std::size_t used = 0;
    if (m_skip > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(m_skip, size));
        m_skip -= n;
        return n;
    }
    if (!m_header) {
        const std::size_t take = std::min(kHeaderSize - m_buffer.size(), size);
        m_buffer.insert(m_buffer.end(), data, data + take);
        used += take;
        if (m_buffer.size() < kHeaderSize) {
            return used;
        }
        const auto header = ParseHeader(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
        const auto verdict = CheckHeader(*header, m_tcp, m_maxPayload);
        if (!verdict.accept) {
            event.kind = Event::Kind::kNack;
            event.header = *header;
            event.nackCode = verdict.nackCode;
            event.close = verdict.close;
            if (verdict.discard) {
                m_skip = header->length;
            }
            return used;
        }
        m_header = header;
        m_buffer.reserve(header->length);
    }
    const std::size_t take = std::min<std::size_t>(m_header->length - m_buffer.size(), size - used);
    m_buffer.insert(m_buffer.end(), data + used, data + used + take);
    used += take;
    if (m_buffer.size() == m_header->length) {
        event.kind = Event::Kind::kMessage;
        event.header = *m_header;
        m_payload.swap(m_buffer);
        m_buffer.clear();
        event.payload = m_payload.data();
        m_header.reset();
    }
    return used;
}

}  // namespace tdia::dm::doip

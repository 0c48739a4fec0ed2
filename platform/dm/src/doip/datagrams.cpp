// The entity's UDP side: vehicle identification, entity status and power mode requests.
#include <memory>

#include "doip/entity.hpp"

namespace tdia::dm::doip {

namespace asio = boost::asio;

namespace {

// Answers on their way at most: a flood of requests does not pile up answers.
constexpr std::size_t kMaxDatagramsInFlight = 64;

}  // namespace

void Entity::ReceiveDatagram() {
    m_udp.async_receive_from(
        asio::buffer(m_datagram), m_sender,
        [weak = weak_from_this()](const boost::system::error_code& error, std::size_t size) {
            auto self = weak.lock();
            if (!self || self->m_stopped || error == asio::error::operation_aborted) {
                return;
            }
            if (!error) {
                self->OnDatagram(size);
            }
            self->ReceiveDatagram();
        });
}

void Entity::SendDatagram(const Bytes& frame, const udp::endpoint& to) {
    if (m_datagramsInFlight >= kMaxDatagramsInFlight) {
        return;
    }
    ++m_datagramsInFlight;
    auto buffer = std::make_shared<Bytes>(frame);
    m_udp.async_send_to(
        asio::buffer(*buffer), to,
        [weak = weak_from_this(), buffer](const boost::system::error_code&, std::size_t) {
            if (auto self = weak.lock()) {
                --self->m_datagramsInFlight;
            }
        });
}

void Entity::OnDatagram(std::size_t size) {
    const auto header = ParseHeader(m_datagram.data(), size);
    if (!header) {
        return;
    }
    const auto to = m_sender;
    const auto version =
        header->version == 2 || header->version == 3 ? header->version : m_config.protocolVersion;
    auto verdict = CheckHeader(*header, false, m_config.maxPayload);
    if (verdict.accept && header->length != size - kHeaderSize) {
        verdict = {false, nack::kInvalidPayloadLength, true, false};
    }
    if (!verdict.accept) {
        SendDatagram(Frame(version, payload::kGenericNack, {verdict.nackCode}), to);
        return;
    }
    const std::uint8_t* data = m_datagram.data() + kHeaderSize;
    switch (header->type) {
        case payload::kVehicleIdRequest:
        case payload::kVehicleIdRequestEid:
        case payload::kVehicleIdRequestVin: {
            const auto type = header->type;
            Bytes request(data, data + header->length);
            m_identity->WithIdentity([weak = weak_from_this(), type, request, to,
                                      version](const EntityIdentity& identity) {
                auto self = weak.lock();
                if (!self || self->m_stopped ||
                    !IdentificationMatches(type, request.data(), request.size(), identity)) {
                    return;
                }
                self->SendDatagram(
                    Frame(version, payload::kVehicleAnnouncement, VehicleAnnouncement(identity)),
                    to);
            });
            break;
        }
        case payload::kEntityStatusRequest:
            SendDatagram(
                Frame(version, payload::kEntityStatusResponse,
                      EntityStatus(
                          kNodeTypeNode, static_cast<std::uint8_t>(m_config.maxConnections),
                          static_cast<std::uint8_t>(ActiveConnections()), m_config.maxPayload)),
                to);
            break;
        case payload::kPowerModeRequest:
            SendDatagram(Frame(version, payload::kPowerModeResponse, {kPowerModeReady}), to);
            break;
        default:
            break;
    }
}

}  // namespace tdia::dm::doip

#include "doip/connection.hpp"

#include <boost/asio/write.hpp>
#include <chrono>

#include "ara/log/logging.h"
#include "doip/diagnostic_message.hpp"
#include "doip/entity.hpp"

namespace tdia::dm::doip {

namespace asio = boost::asio;
using std::chrono::milliseconds;

Connection::Connection(Entity& entity, asio::ip::tcp::socket socket, std::uint64_t order)
    : m_entity{entity},
      m_config{entity.TheEcu().Configuration()},
      m_order{order},
      m_socket{std::move(socket)},
      m_reader{m_config.maxPayload, true},
      m_inactivity{entity.TheEcu().Timers().MakeTimer()},
      m_alive{entity.TheEcu().Timers().MakeTimer()} {
    boost::system::error_code ignored;
    const auto peer = m_socket.remote_endpoint(ignored);
    m_peer = peer.address().to_string(ignored) + ":" + std::to_string(peer.port());
}

Connection::~Connection() = default;

void Connection::Start() {
    ara::log::LogInfo() << "DoIP: connection from " << m_peer;
    ArmInactivity(m_config.initialInactivityMs);
    Read();
}

void Connection::Close(const char* reason) {
    if (m_closed) {
        return;
    }
    m_closed = true;
    ara::log::LogInfo() << "DoIP: connection " << m_peer << " closed: " << reason;
    if (m_channel) {
        m_channel->Close();
    }
    m_inactivity->Cancel();
    m_alive->Cancel();
    boost::system::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    for (auto& waiter : m_aliveWaiters) {
        waiter(false);
    }
    m_aliveWaiters.clear();
    m_entity.Remove(shared_from_this());
}

void Connection::AliveCheck(std::function<void(bool)> done) {
    if (m_closed) {
        done(false);
        return;
    }
    const bool running = !m_aliveWaiters.empty();
    m_aliveWaiters.push_back(std::move(done));
    if (running) {
        return;
    }
    SendDoip(payload::kAliveCheckRequest, {});
    m_alive->Start(milliseconds{m_config.aliveCheckMs}, [this] {
        if (!m_aliveWaiters.empty()) {
            Close("no answer to the alive check");
        }
    });
}

void Connection::OnAliveCheckResponse() {
    m_alive->Cancel();
    auto waiters = std::move(m_aliveWaiters);
    m_aliveWaiters.clear();
    for (auto& waiter : waiters) {
        waiter(true);
    }
}

void Connection::ArmInactivity(std::uint32_t ms) {
    m_inactivity->Start(milliseconds{ms}, [this] {
        Close(m_activated ? "general inactivity" : "no routing activation");
    });
}

void Connection::Read() {
    m_socket.async_read_some(
        asio::buffer(m_readBuffer),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
            if (self->m_closed) {
                return;
            }
            if (error) {
                self->Close(error == asio::error::eof ? "closed by the tester" : "read failed");
                return;
            }
            self->OnBytes(size);
            if (!self->m_closed && self->m_reading) {
                self->Read();
            }
        });
}

void Connection::OnBytes(std::size_t size) {
    std::size_t at = 0;
    while (at < size && !m_closed && m_reading) {
        StreamReader::Event event;
        at += m_reader.Feed(m_readBuffer.data() + at, size - at, event);
        if (event.kind == StreamReader::Event::Kind::kNack) {
            SendDoip(payload::kGenericNack, {event.nackCode});
            if (event.close) {
                CloseAfterWrites("generic header negative acknowledgement");
            }
        } else if (event.kind == StreamReader::Event::Kind::kMessage) {
            if (m_activated) {
                ArmInactivity(m_config.generalInactivityMs);
            }
            OnMessage(event.header, event.payload, event.header.length);
        }
    }
}

void Connection::OnMessage(const Header& header, const std::uint8_t* data, std::size_t size) {
    m_version = header.version;
    switch (header.type) {
        case payload::kRoutingActivationRequest:
            if (const auto request = ParseRoutingActivation(data, size)) {
                OnRoutingActivation(*request);
            }
            break;
        case payload::kAliveCheckResponse:
            OnAliveCheckResponse();
            break;
        case payload::kDiagnosticMessage:
            if (const auto message = ParseDiagnosticMessage(data, size)) {
                OnDiagnosticMessage(*message);
            }
            break;
        default:
            break;
    }
}

void Connection::OnRoutingActivation(const RoutingActivationRequest& request) {
    ActivationFacts facts;
    facts.source = request.source;
    facts.type = request.activationType;
    facts.testerKnown = m_config.TesterKnown(request.source);
    facts.activated = m_activated;
    facts.activeSource = m_source;
    facts.activating = m_activating;
    const auto other = m_entity.ActiveWith(request.source, this);
    facts.sourceElsewhere = other != nullptr;
    facts.socketsTaken = m_entity.ActiveConnections() >= m_config.maxConnections;
    const auto decision = DecideActivation(facts);
    switch (decision.step) {
        case ActivationStep::kRespond:
            return RespondActivation(request.source, decision.code);
        case ActivationStep::kIgnore:
            return;
        case ActivationStep::kCheckOther:
            return other->AliveCheck(AwaitCheck([request](Connection& self, bool alive) {
                if (alive) {
                    self.RespondActivation(request.source, activation::kSourceActiveElsewhere);
                } else {
                    self.OnRoutingActivation(request);
                }
            }));
        case ActivationStep::kCheckAll:
            return m_entity.CheckAllAlive(AwaitCheck([request](Connection& self, bool freed) {
                if (freed) {
                    self.OnRoutingActivation(request);
                } else {
                    self.RespondActivation(request.source, activation::kAllSocketsTaken);
                }
            }));
        case ActivationStep::kActivate:
            return Activate(request.source);
    }
}

std::function<void(bool)> Connection::AwaitCheck(std::function<void(Connection&, bool)> then) {
    m_activating = true;
    m_inactivity->Cancel();
    return [weak = weak_from_this(), then = std::move(then)](bool outcome) {
        auto self = weak.lock();
        if (!self || self->m_closed) {
            return;
        }
        self->m_activating = false;
        then(*self, outcome);
    };
}

void Connection::RespondActivation(std::uint16_t tester, std::uint8_t code) {
    SendDoip(payload::kRoutingActivationResponse,
             RoutingActivationResponse(tester, m_config.logicalAddress, code));
    if (code != activation::kSuccess) {
        ara::log::LogWarn() << "DoIP: routing activation of " << m_peer << " refused with code "
                            << static_cast<int>(code);
        CloseAfterWrites("routing activation refused");
    }
}

void Connection::Activate(std::uint16_t source) {
    m_activated = true;
    m_source = source;
    ArmInactivity(m_config.generalInactivityMs);
    // One conversation per tester connection.
    m_channel = std::make_unique<uds::Channel>(
        m_entity.TheEcu(), m_entity.UdsServices(), m_source, m_peer, [this](const Bytes& response) {
            SendDoip(payload::kDiagnosticMessage,
                     DiagnosticMessagePayload(m_config.logicalAddress, m_source, response));
        });
    ara::log::LogInfo() << "DoIP: routing activated for tester " << m_source << " at " << m_peer;
    RespondActivation(source, activation::kSuccess);
}

void Connection::OnDiagnosticMessage(const DiagnosticMessage& message) {
    DiagnosticFacts facts;
    facts.activated = m_activated;
    facts.testerSource = m_source;
    facts.logicalAddress = m_config.logicalAddress;
    facts.functionalAddress = m_config.functionalAddress;
    facts.maxUserData = uds::kMaxMessage;
    const auto verdict = CheckDiagnosticMessage(message, facts);
    SendDoip(verdict.type, verdict.payload);
    if (verdict.close) {
        CloseAfterWrites("diagnostic message from an invalid source");
    } else if (verdict.deliver && m_channel) {
        m_channel->OnRequest(message.data, message.size, verdict.functional);
    }
}

void Connection::SendDoip(std::uint16_t type, const Bytes& payload) {
    if (m_closed) {
        return;
    }
    const auto version = m_version == 2 || m_version == 3 ? m_version : m_config.protocolVersion;
    auto frame = Frame(version, type, payload);
    m_queued += frame.size();
    m_writes.push_back(std::move(frame));
    // A tester that does not read its answers holds no memory of ours.
    if (m_queued > 4 * (static_cast<std::size_t>(m_config.maxPayload) + kHeaderSize)) {
        Close("answers not read");
        return;
    }
    if (m_writes.size() == 1) {
        Write();
    }
}

void Connection::Write() {
    asio::async_write(
        m_socket, asio::buffer(m_writes.front()),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            if (self->m_closed) {
                return;
            }
            if (error) {
                self->Close("write failed");
                return;
            }
            self->m_queued -= self->m_writes.front().size();
            self->m_writes.pop_front();
            if (!self->m_writes.empty()) {
                self->Write();
            } else if (self->m_closeWhenWritten) {
                self->Close(self->m_closeReason);
            }
        });
}

void Connection::CloseAfterWrites(const char* reason) {
    m_closeReason = reason;
    m_closeWhenWritten = true;
    // Nothing more is read from this tester, and it has a short while to take what is sent.
    m_reading = false;
    if (m_writes.empty()) {
        Close(reason);
        return;
    }
    m_inactivity->Start(milliseconds{m_config.aliveCheckMs}, [this] { Close(m_closeReason); });
}

}  // namespace tdia::dm::doip

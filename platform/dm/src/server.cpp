#include "server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "ara/log/logging.h"
#include "doip_codec.hpp"
#include "uds_codec.hpp"

namespace tdia::dm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using std::chrono::milliseconds;

namespace {

// Confirmation states of service validation.
constexpr std::uint8_t kResPosOk = 0;
constexpr std::uint8_t kResNegOk = 2;
constexpr std::uint8_t kResPosSuppressed = 4;
constexpr std::uint8_t kResNegSuppressed = 5;
constexpr std::uint8_t kCanceled = 6;

// DTC status bits.
constexpr std::uint8_t kTestFailed = 0x01;
constexpr std::uint8_t kTestFailedThisCycle = 0x02;
constexpr std::uint8_t kPending = 0x04;
constexpr std::uint8_t kConfirmed = 0x08;
constexpr std::uint8_t kNotCompletedSinceClear = 0x10;
constexpr std::uint8_t kFailedSinceClear = 0x20;
constexpr std::uint8_t kNotCompletedThisCycle = 0x40;
constexpr std::uint8_t kStatusAfterClear = kNotCompletedSinceClear | kNotCompletedThisCycle;

constexpr std::uint8_t kDefaultSession = 1;

bool Allowed(const std::vector<std::uint8_t>& sessions, std::uint8_t session) {
    return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
}

// The negative response code for a handler that did not answer with a value.
std::uint8_t FailureCode(std::uint8_t code, const Bytes& payload) {
    if (code == 2 && payload.size() == 1) {
        return payload[0];
    }
    if (code == kReplyHandlerFailed) {
        return uds::nrc::kGeneralReject;
    }
    return uds::nrc::kConditionsNotCorrect;
}

std::uint32_t DtcOf(const std::string& instance) {
    try {
        std::size_t used = 0;
        const auto number = std::stoul(instance, &used, 10);
        if (used == instance.size() && number <= 0xFFFFFF) {
            return static_cast<std::uint32_t>(number);
        }
    } catch (const std::exception&) {
    }
    return 0xFFFFFFFFU;
}

void Put24(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 16U));
    out.push_back(static_cast<std::uint8_t>(value >> 8U));
    out.push_back(static_cast<std::uint8_t>(value));
}

// An identification answer waiting for the VIN.
struct IdentityAsk {
    explicit IdentityAsk(asio::io_context& io) : timer{io} {}
    asio::steady_timer timer;
    bool answered{false};
    doip::EntityIdentity identity;
    std::function<void(const doip::EntityIdentity&)> then;
};

}  // namespace

class Connection;

class Server::Impl : public std::enable_shared_from_this<Impl> {
  public:
    Impl(asio::io_context& context, Config configuration, AppLink& link)
        : io{context},
          config{std::move(configuration)},
          app{link},
          acceptor{context},
          udpSocket{context},
          announcer{context},
          announceTimer{context},
          securityDelay{context} {
        for (const auto& monitor : this->config.monitors) {
            const auto dtc = DtcOf(monitor);
            if (dtc <= 0xFFFFFF) {
                dtcs[dtc] = kStatusAfterClear;
            }
        }
    }

    void Start(const std::string& address, std::uint16_t port);
    void Stop();

    // Calls of the application that a request waits for, issued together; done gets the
    // converted replies in order, or the negative response code of the first that failed.
    using Call = std::pair<const HandlerMethod*, Bytes>;
    void Gather(std::vector<Call> calls,
                std::function<void(std::vector<Bytes>, std::uint8_t)> done);

    void WithIdentity(std::function<void(const doip::EntityIdentity&)> then);
    void OnDatagram(std::size_t size);
    void ReceiveDatagram();
    void SendDatagram(const Bytes& frame, const udp::endpoint& to);
    void Announce();
    void Accept();

    std::size_t ActiveConnections() const;
    // Whether a new connection may be taken, after closing the oldest idle one if need be.
    bool MakeRoom();
    // Sends the alive check on every activated connection; done(true) on a later turn when at
    // least one of them did not answer in time and has closed, done(false) when all answered.
    void CheckAllAlive(std::function<void(bool)> done);
    std::shared_ptr<Connection> ActiveWith(std::uint16_t source, const Connection* except) const;
    void Remove(const std::shared_ptr<Connection>& connection);

    void OnMonitorAction(const std::string& instance, std::uint8_t action);
    void OnMonitorSubscribed(const std::string& instance);
    void ClearDtcs(std::uint32_t group);
    void PublishStoredEntries();
    void SetDtcSetting(bool on, const Connection* owner);
    // Refuses security access for the configured delay, from now.
    void StartSecurityDelay();
    // What an ECU reset of that type leaves of the Diagnostic Manager's state.
    void ResetEcu(std::uint8_t type);
    void ReleaseDtcSetting(const Connection* owner);

    asio::io_context& io;
    Config config;
    AppLink& app;
    tcp::acceptor acceptor;
    udp::socket udpSocket;
    udp::socket announcer;
    asio::steady_timer announceTimer;
    std::uint32_t announcementsLeft{0};
    std::array<std::uint8_t, 4200> datagram{};
    udp::endpoint sender;
    std::size_t datagramsInFlight{0};
    // The answers waiting for the VIN source's call, while one runs.
    bool vinCallRunning{false};
    std::vector<std::weak_ptr<IdentityAsk>> vinWaiters;
    std::set<std::shared_ptr<Connection>> connections;
    std::uint64_t accepted{0};
    bool stopped{false};

    // Security access is kept for the ECU, not per tester, so reconnecting gains nothing.
    std::uint32_t failedAttempts{0};
    bool delayActive{false};
    asio::steady_timer securityDelay;

    std::map<std::uint32_t, std::uint8_t> dtcs;
    const Connection* dtcSettingOffBy{nullptr};
    std::uint32_t storedEntries{0};
};

// One tester connection: DoIP on the socket, and the UDS conversation on top of it.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server::Impl& server, tcp::socket socket, std::uint64_t order)
        : m_server{server},
          m_order{order},
          m_config{server.config},
          m_socket{std::move(socket)},
          m_reader{server.config.maxPayload, true},
          m_inactivity{server.io},
          m_s3{server.io},
          m_alive{server.io} {
        boost::system::error_code ignored;
        const auto peer = m_socket.remote_endpoint(ignored);
        m_peer = peer.address().to_string(ignored) + ":" + std::to_string(peer.port());
    }

    void Start() {
        ara::log::LogInfo() << "DoIP: connection from " << m_peer;
        ArmInactivity(m_config.initialInactivityMs);
        Read();
    }

    void Close(const char* reason) {
        if (m_closed) {
            return;
        }
        m_closed = true;
        ara::log::LogInfo() << "DoIP: connection " << m_peer << " closed: " << reason;
        CancelPending();
        m_inactivity.cancel();
        m_s3.cancel();
        m_alive.cancel();
        boost::system::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
        m_conversation.reset();
        m_server.ReleaseDtcSetting(this);
        for (auto& waiter : m_aliveWaiters) {
            waiter(false);
        }
        m_aliveWaiters.clear();
        m_server.Remove(shared_from_this());
    }

    bool Activated() const { return m_activated && !m_closed; }
    // Open and not asked for routing activation yet.
    bool Idle() const { return !m_activated && !m_activating && !m_closed; }
    bool Open() const { return !m_closed; }
    // Accepted before every connection of a higher order.
    std::uint64_t Order() const { return m_order; }
    std::uint16_t Source() const { return m_source; }

    // Asks the tester whether it is still there; done(true) when it answers in time, otherwise
    // the connection closes and done(false).
    void AliveCheck(std::function<void(bool)> done) {
        if (m_closed) {
            done(false);
            return;
        }
        const bool running = !m_aliveWaiters.empty();
        m_aliveWaiters.push_back(std::move(done));
        if (running) {
            return;
        }
        SendDoip(doip::payload::kAliveCheckRequest, {});
        m_alive.expires_after(milliseconds{m_config.aliveCheckMs});
        m_alive.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!error && self && !self->m_aliveWaiters.empty()) {
                self->Close("no answer to the alive check");
            }
        });
    }

    // A Cancel of the conversation: its running request ends and it starts again.
    void CancelConversation() {
        if (m_closed) {
            return;
        }
        ara::log::LogInfo() << "UDS: conversation of " << m_peer << " cancelled";
        Restart();
    }

    // The conversation as it is after a start of the ECU: no running request (it ends with 0x22
    // and its handler is told), the default session, security locked.
    void Restart() {
        if (m_closed) {
            return;
        }
        if (m_pending) {
            Finish(uds::NegativeResponse(m_pending->service, uds::nrc::kConditionsNotCorrect),
                   true);
        }
        m_unlocked = false;
        m_seedIssued = false;
        EnterSession(kDefaultSession);
    }

  private:
    struct Pending {
        explicit Pending(asio::io_context& io) : p2{io}, end{io} {}
        std::uint64_t id{};
        std::uint8_t service{};
        bool suppress{};
        bool functional{};
        bool validated{};
        bool pendingSent{};
        Bytes request;
        asio::steady_timer p2;
        asio::steady_timer end;
        std::function<void()> cancel;  // tells the handler that the request ended without it
    };

    void ArmInactivity(std::uint32_t ms) {
        m_inactivity.expires_after(milliseconds{ms});
        m_inactivity.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            if (auto self = weak.lock(); self && !error) {
                self->Close(self->m_activated ? "general inactivity" : "no routing activation");
            }
        });
    }

    void Read() {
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

    void OnBytes(std::size_t size) {
        std::size_t at = 0;
        while (at < size && !m_closed && m_reading) {
            doip::StreamReader::Event event;
            at += m_reader.Feed(m_readBuffer.data() + at, size - at, event);
            if (event.kind == doip::StreamReader::Event::Kind::kNack) {
                SendDoip(doip::payload::kGenericNack, {event.nackCode});
                if (event.close) {
                    CloseAfterWrites("generic header negative acknowledgement");
                }
            } else if (event.kind == doip::StreamReader::Event::Kind::kMessage) {
                if (m_activated) {
                    ArmInactivity(m_config.generalInactivityMs);
                }
                OnMessage(event.header, event.payload, event.header.length);
            }
        }
    }

    void OnMessage(const doip::Header& header, const std::uint8_t* data, std::size_t size) {
        m_version = header.version;
        switch (header.type) {
            case doip::payload::kRoutingActivationRequest:
                if (const auto request = doip::ParseRoutingActivation(data, size)) {
                    OnRoutingActivation(*request);
                }
                break;
            case doip::payload::kAliveCheckResponse: {
                m_alive.cancel();
                auto waiters = std::move(m_aliveWaiters);
                m_aliveWaiters.clear();
                for (auto& waiter : waiters) {
                    waiter(true);
                }
                break;
            }
            case doip::payload::kDiagnosticMessage:
                if (const auto message = doip::ParseDiagnosticMessage(data, size)) {
                    OnDiagnosticMessage(*message);
                }
                break;
            default:
                break;
        }
    }

    void RespondActivation(std::uint16_t tester, std::uint8_t code) {
        SendDoip(doip::payload::kRoutingActivationResponse,
                 doip::RoutingActivationResponse(tester, m_config.logicalAddress, code));
        if (code != doip::activation::kSuccess) {
            ara::log::LogWarn() << "DoIP: routing activation of " << m_peer << " refused with code "
                                << static_cast<int>(code);
            CloseAfterWrites("routing activation refused");
        }
    }

    // The activation waits for alive checks: the tester has asked for it in time, so the initial
    // inactivity no longer runs.
    void BeginActivationCheck() {
        m_activating = true;
        m_inactivity.cancel();
    }

    void OnRoutingActivation(const doip::RoutingActivationRequest& request) {
        if (request.activationType != 0x00 && request.activationType != 0x01) {
            RespondActivation(request.source, doip::activation::kUnsupportedType);
            return;
        }
        if (!m_config.TesterKnown(request.source)) {
            RespondActivation(request.source, doip::activation::kUnknownSource);
            return;
        }
        if (m_activated) {
            RespondActivation(request.source, request.source == m_source
                                                  ? doip::activation::kSuccess
                                                  : doip::activation::kDifferentSource);
            return;
        }
        if (m_activating) {
            return;
        }
        auto other = m_server.ActiveWith(request.source, this);
        if (other) {
            // The address may belong to a connection that has died without a word.
            BeginActivationCheck();
            other->AliveCheck([weak = weak_from_this(), request](bool alive) {
                auto self = weak.lock();
                if (!self || self->m_closed) {
                    return;
                }
                self->m_activating = false;
                if (alive) {
                    self->RespondActivation(request.source,
                                            doip::activation::kSourceActiveElsewhere);
                } else {
                    self->OnRoutingActivation(request);
                }
            });
            return;
        }
        if (m_server.ActiveConnections() >= m_config.maxConnections) {
            // Every socket is taken: the testers that no longer answer give theirs up first.
            BeginActivationCheck();
            m_server.CheckAllAlive([weak = weak_from_this(), request](bool freed) {
                auto self = weak.lock();
                if (!self || self->m_closed) {
                    return;
                }
                self->m_activating = false;
                if (freed) {
                    self->OnRoutingActivation(request);
                } else {
                    self->RespondActivation(request.source, doip::activation::kAllSocketsTaken);
                }
            });
            return;
        }
        m_activated = true;
        m_source = request.source;
        ArmInactivity(m_config.generalInactivityMs);
        // One conversation per tester connection, named after the tester's address, which no
        // other active connection has.
        char instance[8];
        std::snprintf(instance, sizeof instance, "%04X", m_source);
        try {
            m_conversation = m_server.app.OpenConversation(
                instance, m_source, m_config.logicalAddress, [weak = weak_from_this()] {
                    if (auto self = weak.lock()) {
                        self->CancelConversation();
                    }
                });
        } catch (const std::exception& error) {
            ara::log::LogError() << "DM: conversation " << instance
                                 << " cannot be offered: " << error.what();
        }
        ara::log::LogInfo() << "DoIP: routing activated for tester " << m_source << " at "
                            << m_peer;
        RespondActivation(request.source, doip::activation::kSuccess);
    }

    void OnDiagnosticMessage(const doip::DiagnosticMessage& message) {
        if (!m_activated || message.source != m_source) {
            SendDoip(doip::payload::kDiagnosticNack,
                     doip::DiagnosticAckPayload(m_config.logicalAddress, message.source,
                                                doip::diag::kInvalidSource));
            CloseAfterWrites("diagnostic message from an invalid source");
            return;
        }
        const bool functional = message.target == m_config.functionalAddress;
        if (message.target != m_config.logicalAddress && !functional) {
            SendDoip(doip::payload::kDiagnosticNack,
                     doip::DiagnosticAckPayload(message.target, message.source,
                                                doip::diag::kUnknownTarget));
            return;
        }
        if (message.size > kMaxRequest) {
            SendDoip(doip::payload::kDiagnosticNack,
                     doip::DiagnosticAckPayload(message.target, message.source,
                                                doip::diag::kMessageTooLarge));
            return;
        }
        SendDoip(doip::payload::kDiagnosticAck,
                 doip::DiagnosticAckPayload(message.target, message.source, doip::diag::kAck));
        OnRequest(message.data, message.size, functional);
    }

    // ---------------------------------------------------------------------------------------
    // UDS

    void OnRequest(const std::uint8_t* data, std::size_t size, bool functional) {
        if (m_session != kDefaultSession) {
            ArmS3();
        }
        const auto decoded = uds::DecodeRequest(data, size, m_config.maxDidsPerRequest);
        if (m_pending) {
            if (decoded.request && decoded.request->service == uds::sid::kTesterPresent &&
                decoded.request->suppressPositive) {
                return;
            }
            SendUds(uds::NegativeResponse(data[0], uds::nrc::kBusyRepeatRequest));
            return;
        }
        Begin(data, size, functional, decoded);
        if (!decoded.request) {
            Finish(uds::NegativeResponse(data[0], decoded.nrc));
            return;
        }
        Dispatch(*decoded.request);
    }

    void Begin(const std::uint8_t* data, std::size_t size, bool functional,
               const uds::Decoded& decoded) {
        m_pending = std::make_unique<Pending>(m_server.io);
        auto& pending = *m_pending;
        pending.id = ++m_requests;
        pending.service = data[0];
        pending.functional = functional;
        pending.suppress = decoded.request && decoded.request->suppressPositive;
        pending.request.assign(data, data + size);
        const auto id = pending.id;
        // Response pending leaves before the tester's P2 runs out, with a margin for the way
        // there.
        pending.p2.expires_after(milliseconds{m_config.p2Ms * 4 / 5});
        pending.p2.async_wait(
            [weak = weak_from_this(), id](const boost::system::error_code& error) {
                auto self = weak.lock();
                if (!error && self && self->Current(id)) {
                    self->m_pending->pendingSent = true;
                    self->SendUds(uds::NegativeResponse(self->m_pending->service,
                                                        uds::nrc::kResponsePending));
                }
            });
        pending.end.expires_after(milliseconds{m_config.p2StarMs});
        pending.end.async_wait([weak = weak_from_this(),
                                id](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!error && self && self->Current(id)) {
                ara::log::LogWarn() << "UDS: request " << static_cast<int>(self->m_pending->service)
                                    << " not answered within P2*";
                self->Finish(
                    uds::NegativeResponse(self->m_pending->service, uds::nrc::kGeneralReject),
                    true);
            }
        });
    }

    bool Current(std::uint64_t id) const { return !m_closed && m_pending && m_pending->id == id; }

    // A continuation that runs only while its request is still the running one.
    template <class F>
    auto Guarded(F f) {
        return [weak = weak_from_this(), id = m_pending->id, f = std::move(f)](auto&&... args) {
            auto self = weak.lock();
            if (self && self->Current(id)) {
                f(*self, std::forward<decltype(args)>(args)...);
            }
        };
    }

    void Finish(Bytes response, bool cancelled = false) {
        if (!m_pending) {
            return;
        }
        auto pending = std::move(m_pending);
        pending->p2.cancel();
        pending->end.cancel();
        if (cancelled && pending->cancel) {
            pending->cancel();
        }
        const bool positive = !response.empty() && response[0] != 0x7F;
        bool send = true;
        if (positive && pending->suppress && !pending->pendingSent) {
            send = false;
        }
        if (!positive && pending->functional && response.size() == 3) {
            const auto code = response[2];
            send = !(code == uds::nrc::kServiceNotSupported ||
                     code == uds::nrc::kSubFunctionNotSupported ||
                     code == uds::nrc::kRequestOutOfRange ||
                     code == uds::nrc::kSubFunctionNotSupportedInSession ||
                     code == uds::nrc::kServiceNotSupportedInSession);
        }
        if (positive && response.size() > kMaxRequest) {
            response = uds::NegativeResponse(pending->service, 0x14);  // response too long
        }
        if (send) {
            SendUds(response);
        }
        if (m_session != kDefaultSession) {
            ArmS3();
        }
        if (pending->validated) {
            std::uint8_t status = positive ? (send ? kResPosOk : kResPosSuppressed)
                                           : (send ? kResNegOk : kResNegSuppressed);
            if (cancelled) {
                status = kCanceled;
            }
            m_server.app.Call(
                m_config.validationService, m_config.validationInstance, 0,
                [status] {
                    Bytes request{status};
                    request.insert(request.end(), 4, 0);
                    return request;
                }(),
                [](std::uint8_t, Bytes) {});
        }
    }

    void Refuse(std::uint8_t code) { Finish(uds::NegativeResponse(m_pending->service, code)); }

    void CancelPending() {
        if (m_pending) {
            auto pending = std::move(m_pending);
            pending->p2.cancel();
            pending->end.cancel();
            if (pending->cancel) {
                pending->cancel();
            }
        }
    }

    // Asks service validation first when the configuration submits the request to it.
    void Validated(std::function<void(Connection&)> then) {
        const auto& request = m_pending->request;
        if (!m_config.Validated(request.data(), request.size())) {
            then(*this);
            return;
        }
        m_pending->validated = true;
        m_server.app.Call(
            m_config.validationService, m_config.validationInstance, 1, HandlerRequest(&request),
            Guarded([then](Connection& self, std::uint8_t code, const Bytes& payload) {
                if (code == 0) {
                    then(self);
                } else {
                    self.Refuse(FailureCode(code, payload));
                }
            }));
    }

    void Dispatch(const uds::Request& request) {
        switch (request.service) {
            case uds::sid::kSessionControl:
                return SessionControl(request);
            case uds::sid::kTesterPresent:
                return request.subFunction == 0 ? Finish({0x7E, 0x00})
                                                : Refuse(uds::nrc::kSubFunctionNotSupported);
            case uds::sid::kEcuReset:
                return EcuReset(request);
            case uds::sid::kCommunicationControl:
                return CommunicationControl(request);
            case uds::sid::kControlDtcSetting:
                return ControlDtcSetting(request);
            case uds::sid::kSecurityAccess:
                return SecurityAccess(request);
            case uds::sid::kReadDataByIdentifier:
                return ReadDataByIdentifier(request);
            case uds::sid::kRoutineControl:
                return RoutineControl(request);
            case uds::sid::kClearDiagnosticInformation:
                return ClearDiagnosticInformation(request);
            case uds::sid::kReadDtcInformation:
                return ReadDtcInformation(request);
            default:
                return Refuse(uds::nrc::kServiceNotSupported);
        }
    }

    void SessionControl(const uds::Request& request) {
        const auto session = request.subFunction;
        if (session < 1 || session > 3) {
            return Refuse(uds::nrc::kSubFunctionNotSupported);
        }
        Validated([session](Connection& self) {
            self.EnterSession(session);
            const auto p2 = self.m_config.p2Ms;
            const auto p2Star = self.m_config.p2StarMs / 10;
            self.Finish({0x50, session, static_cast<std::uint8_t>(p2 >> 8U),
                         static_cast<std::uint8_t>(p2), static_cast<std::uint8_t>(p2Star >> 8U),
                         static_cast<std::uint8_t>(p2Star)});
        });
    }

    void EnterSession(std::uint8_t session) {
        if (session != m_session || session != kDefaultSession) {
            // Every session change locks security access again.
            m_unlocked = false;
            m_seedIssued = false;
        }
        m_session = session;
        if (session == kDefaultSession) {
            m_s3.cancel();
            m_server.ReleaseDtcSetting(this);
        } else {
            ArmS3();
        }
    }

    void ArmS3() {
        m_s3.expires_after(milliseconds{m_config.s3Ms});
        m_s3.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            if (auto self = weak.lock(); self && !error && !self->m_closed) {
                if (self->m_pending) {
                    // S3 runs from the end of the last answer, not from its request.
                    self->ArmS3();
                    return;
                }
                ara::log::LogInfo()
                    << "UDS: S3 expired for " << self->m_peer << ", back to the default session";
                self->EnterSession(kDefaultSession);
            }
        });
    }

    void EcuReset(const uds::Request& request) {
        if (!Allowed(m_config.ecuResetTypes, request.subFunction)) {
            return Refuse(uds::nrc::kSubFunctionNotSupported);
        }
        if (!Allowed(m_config.ecuResetSessions, m_session)) {
            return Refuse(uds::nrc::kServiceNotSupportedInSession);
        }
        Validated([sub = request.subFunction](Connection& self) {
            // The answer leaves before the reset, as it would before the ECU goes down.
            self.Finish({0x51, sub});
            self.m_server.ResetEcu(sub);
        });
    }

    void CommunicationControl(const uds::Request& request) {
        if (request.subFunction > 3) {
            return Refuse(uds::nrc::kSubFunctionNotSupported);
        }
        if (!Allowed(m_config.communicationControlSessions, m_session)) {
            return Refuse(uds::nrc::kServiceNotSupportedInSession);
        }
        if (request.data.empty() || (request.data[0] & 0x03U) == 0) {
            return Refuse(uds::nrc::kRequestOutOfRange);
        }
        Validated([sub = request.subFunction](Connection& self) {
            ara::log::LogInfo() << "UDS: communication control " << static_cast<int>(sub);
            self.Finish({0x68, sub});
        });
    }

    void ControlDtcSetting(const uds::Request& request) {
        if (request.subFunction != 1 && request.subFunction != 2) {
            return Refuse(uds::nrc::kSubFunctionNotSupported);
        }
        if (!Allowed(m_config.controlDtcSettingSessions, m_session)) {
            return Refuse(uds::nrc::kServiceNotSupportedInSession);
        }
        Validated([sub = request.subFunction](Connection& self) {
            self.m_server.SetDtcSetting(sub == 1, &self);
            self.Finish({0xC5, sub});
        });
    }

    void SecurityAccess(const uds::Request& request) {
        const auto level = m_config.securityLevel;
        const bool seed = request.subFunction == level;
        if (!seed && request.subFunction != level + 1) {
            return Refuse(uds::nrc::kSubFunctionNotSupported);
        }
        if (!Allowed(m_config.securitySessions, m_session)) {
            return Refuse(uds::nrc::kServiceNotSupportedInSession);
        }
        if (m_server.delayActive) {
            return Refuse(uds::nrc::kDelayNotExpired);
        }
        if (seed) {
            if (m_unlocked) {
                return Finish({0x67, level, 0, 0, 0, 0});
            }
            return m_server.app.Call(
                m_config.securityService, m_config.securityInstance, 2,
                HandlerRequest(&request.data),
                Guarded([level](Connection& self, std::uint8_t code, const Bytes& payload) {
                    const HandlerMethod bytesOut{"", "", 0, {0}};
                    const auto seedBytes =
                        code == 0 ? uds::ReplyToUds(payload.data(), payload.size(), bytesOut.output)
                                  : std::nullopt;
                    if (!seedBytes) {
                        return self.Refuse(code == 0 ? uds::nrc::kGeneralReject
                                                     : FailureCode(code, payload));
                    }
                    self.m_seedIssued = true;
                    Bytes response{0x67, level};
                    response.insert(response.end(), seedBytes->begin(), seedBytes->end());
                    self.Finish(response);
                }));
        }
        if (!m_seedIssued) {
            return Refuse(uds::nrc::kRequestSequenceError);
        }
        m_seedIssued = false;
        m_server.app.Call(
            m_config.securityService, m_config.securityInstance, 1, HandlerRequest(&request.data),
            Guarded([level](Connection& self, std::uint8_t code, const Bytes& payload) {
                if (code != 0 || payload.size() != 1) {
                    return self.Refuse(code == 0 ? uds::nrc::kGeneralReject
                                                 : FailureCode(code, payload));
                }
                auto& server = self.m_server;
                if (payload[0] == 0) {
                    server.failedAttempts = 0;
                    self.m_unlocked = true;
                    ara::log::LogInfo() << "UDS: security level " << static_cast<int>(level)
                                        << " unlocked for " << self.m_peer;
                    return self.Finish({0x67, static_cast<std::uint8_t>(level + 1)});
                }
                ++server.failedAttempts;
                ara::log::LogWarn() << "UDS: invalid key from " << self.m_peer << ", attempt "
                                    << server.failedAttempts;
                if (server.failedAttempts >= server.config.securityMaxAttempts) {
                    server.StartSecurityDelay();
                    return self.Refuse(uds::nrc::kExceededAttempts);
                }
                self.Refuse(uds::nrc::kInvalidKey);
            }));
    }

    // 0x7F or 0x33 when the item may not be used now, else 0.
    std::uint8_t AccessCode(const Access& access) const {
        if (!Allowed(access.sessions, m_session)) {
            return uds::nrc::kServiceNotSupportedInSession;
        }
        if (access.security != 0 && (!m_unlocked || access.security != m_config.securityLevel)) {
            return uds::nrc::kSecurityAccessDenied;
        }
        return 0;
    }

    void ReadDataByIdentifier(const uds::Request& request) {
        std::vector<Server::Impl::Call> calls;
        std::vector<std::uint16_t> dids;
        for (const auto did : request.identifiers) {
            const auto found = m_config.dataIdentifiers.find(did);
            if (found == m_config.dataIdentifiers.end()) {
                continue;  // an unknown DID is left out; none known at all is 0x31
            }
            if (const auto code = AccessCode(found->second.access)) {
                return Refuse(code);
            }
            dids.push_back(did);
            calls.emplace_back(&found->second.read, HandlerRequest());
        }
        if (calls.empty()) {
            return Refuse(uds::nrc::kRequestOutOfRange);
        }
        m_pending->cancel = [this, dids] {
            for (const auto did : dids) {
                const auto& item = m_config.dataIdentifiers.at(did);
                m_server.app.Call(item.read.service, item.read.instance, item.cancel,
                                  HandlerRequest(), [](std::uint8_t, Bytes) {});
            }
        };
        m_server.Gather(
            std::move(calls), Guarded([dids](Connection& self, const std::vector<Bytes>& results,
                                             std::uint8_t failure) {
                if (failure != 0) {
                    return self.Refuse(failure);
                }
                Bytes response{0x62};
                for (std::size_t i = 0; i < dids.size(); ++i) {
                    response.push_back(static_cast<std::uint8_t>(dids[i] >> 8U));
                    response.push_back(static_cast<std::uint8_t>(dids[i]));
                    response.insert(response.end(), results[i].begin(), results[i].end());
                }
                self.Finish(response);
            }));
    }

    void RoutineControl(const uds::Request& request) {
        if (request.subFunction < 1 || request.subFunction > 3) {
            return Refuse(uds::nrc::kSubFunctionNotSupported);
        }
        const auto rid = request.identifiers.front();
        const auto found = m_config.routines.find(rid);
        if (found == m_config.routines.end()) {
            return Refuse(uds::nrc::kRequestOutOfRange);
        }
        if (const auto code = AccessCode(found->second.access)) {
            return Refuse(code);
        }
        const auto method = found->second.methods.find(request.subFunction);
        if (method == found->second.methods.end()) {
            return Refuse(uds::nrc::kSubFunctionNotSupported);
        }
        const auto& routine = found->second;
        m_pending->cancel = [this, &routine] {
            m_server.app.Call(routine.service, routine.instance, routine.cancel, HandlerRequest(),
                              [](std::uint8_t, Bytes) {});
        };
        m_server.Gather(
            {{&method->second, HandlerRequest()}},
            Guarded([rid, sub = request.subFunction](
                        Connection& self, const std::vector<Bytes>& results, std::uint8_t failure) {
                if (failure != 0) {
                    return self.Refuse(failure);
                }
                Bytes response{0x71, sub, static_cast<std::uint8_t>(rid >> 8U),
                               static_cast<std::uint8_t>(rid)};
                response.insert(response.end(), results[0].begin(), results[0].end());
                self.Finish(response);
            }));
    }

    void ClearDiagnosticInformation(const uds::Request& request) {
        if (request.dtc != 0xFFFFFF && m_server.dtcs.count(request.dtc) == 0) {
            return Refuse(uds::nrc::kRequestOutOfRange);
        }
        m_server.ClearDtcs(request.dtc);
        Finish({0x54});
    }

    void ReadDtcInformation(const uds::Request& request) {
        const auto available = m_config.availabilityMask;
        const auto& dtcs = m_server.dtcs;
        switch (request.subFunction) {
            case 0x01: {
                std::uint16_t count = 0;
                for (const auto& [dtc, status] : dtcs) {
                    count = static_cast<std::uint16_t>(
                        count + ((status & available & request.mask) != 0 ? 1 : 0));
                }
                return Finish({0x59, 0x01, available, 0x01, static_cast<std::uint8_t>(count >> 8U),
                               static_cast<std::uint8_t>(count)});
            }
            case 0x02:
            case 0x0A: {
                Bytes response{0x59, request.subFunction, available};
                for (const auto& [dtc, status] : dtcs) {
                    if (request.subFunction == 0x0A || (status & available & request.mask) != 0) {
                        Put24(response, dtc);
                        response.push_back(status & available);
                    }
                }
                return Finish(response);
            }
            default:
                return ExtendedDataRecords(request);
        }
    }

    void ExtendedDataRecords(const uds::Request& request) {
        const auto found = m_server.dtcs.find(request.dtc);
        if (found == m_server.dtcs.end()) {
            return Refuse(uds::nrc::kRequestOutOfRange);
        }
        std::vector<std::pair<std::uint8_t, std::size_t>> records;  // number, elements
        std::vector<Server::Impl::Call> calls;
        for (const auto& [number, elements] : m_config.extendedDataRecords) {
            if (request.mask == 0xFF || request.mask == number) {
                records.emplace_back(number, elements.size());
                for (const auto& element : elements) {
                    calls.emplace_back(&element, HandlerRequest());
                }
            }
        }
        if (records.empty()) {
            return Refuse(uds::nrc::kRequestOutOfRange);
        }
        Bytes head{0x59, 0x06};
        Put24(head, found->first);
        head.push_back(found->second & m_config.availabilityMask);
        m_server.Gather(std::move(calls),
                        Guarded([records, head](Connection& self, const std::vector<Bytes>& results,
                                                std::uint8_t failure) {
                            if (failure != 0) {
                                return self.Refuse(failure);
                            }
                            Bytes response = head;
                            std::size_t next = 0;
                            for (const auto& [number, count] : records) {
                                response.push_back(number);
                                for (std::size_t i = 0; i < count; ++i, ++next) {
                                    response.insert(response.end(), results[next].begin(),
                                                    results[next].end());
                                }
                            }
                            self.Finish(response);
                        }));
    }

    // ---------------------------------------------------------------------------------------
    // Sending

    void SendUds(const Bytes& response) {
        SendDoip(doip::payload::kDiagnosticMessage,
                 doip::DiagnosticMessagePayload(m_config.logicalAddress, m_source, response));
    }

    void SendDoip(std::uint16_t type, const Bytes& payload) {
        if (m_closed) {
            return;
        }
        const auto version =
            m_version == 2 || m_version == 3 ? m_version : m_config.protocolVersion;
        auto frame = doip::Frame(version, type, payload);
        m_queued += frame.size();
        m_writes.push_back(std::move(frame));
        if (m_queued > QueueLimit()) {
            // A tester that does not read its answers holds no memory of ours.
            Close("answers not read");
            return;
        }
        if (m_writes.size() == 1) {
            Write();
        }
    }

    std::size_t QueueLimit() const {
        return 4 * (static_cast<std::size_t>(m_config.maxPayload) + 8);
    }

    void Write() {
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

    void CloseAfterWrites(const char* reason) {
        m_closeReason = reason;
        m_closeWhenWritten = true;
        // Nothing more is read from this tester, and it has a short while to take what is sent.
        m_reading = false;
        if (m_writes.empty()) {
            Close(reason);
            return;
        }
        m_inactivity.expires_after(milliseconds{m_config.aliveCheckMs});
        m_inactivity.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            if (auto self = weak.lock(); self && !error) {
                self->Close(self->m_closeReason);
            }
        });
    }

    static constexpr std::size_t kMaxRequest = 4095;

    Server::Impl& m_server;
    std::uint64_t m_order;
    const Config& m_config;
    tcp::socket m_socket;
    std::string m_peer;
    doip::StreamReader m_reader;
    std::array<std::uint8_t, 4096> m_readBuffer{};
    std::deque<Bytes> m_writes;
    std::size_t m_queued{0};
    bool m_closed{false};
    bool m_closeWhenWritten{false};
    bool m_reading{true};
    const char* m_closeReason{""};
    std::uint8_t m_version{0};
    asio::steady_timer m_inactivity;
    asio::steady_timer m_s3;
    asio::steady_timer m_alive;
    std::vector<std::function<void(bool)>> m_aliveWaiters;
    bool m_activated{false};
    bool m_activating{false};
    std::uint16_t m_source{0};
    std::unique_ptr<AppLink::Conversation> m_conversation;

    std::uint8_t m_session{kDefaultSession};
    bool m_unlocked{false};
    bool m_seedIssued{false};
    std::unique_ptr<Pending> m_pending;
    std::uint64_t m_requests{0};
};

void Server::Impl::Gather(std::vector<Call> calls,
                          std::function<void(std::vector<Bytes>, std::uint8_t)> done) {
    struct Collect {
        std::vector<Bytes> results;
        std::vector<std::uint8_t> failures;
        std::size_t missing;
        std::function<void(std::vector<Bytes>, std::uint8_t)> done;
    };
    auto collect = std::make_shared<Collect>();
    collect->results.resize(calls.size());
    collect->failures.resize(calls.size(), 0);
    collect->missing = calls.size();
    collect->done = std::move(done);
    if (calls.empty()) {
        collect->done({}, 0);
        return;
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const HandlerMethod* method = calls[i].first;
        app.Call(method->service, method->instance, method->method, calls[i].second,
                 [collect, i, method](std::uint8_t code, const Bytes& payload) {
                     if (code == 0) {
                         auto bytes =
                             uds::ReplyToUds(payload.data(), payload.size(), method->output);
                         if (bytes) {
                             collect->results[i] = std::move(*bytes);
                         } else {
                             ara::log::LogError() << "DM: reply of " << method->service
                                                  << " does not fit its description";
                             collect->failures[i] = uds::nrc::kGeneralReject;
                         }
                     } else {
                         collect->failures[i] = FailureCode(code, payload);
                     }
                     if (--collect->missing == 0) {
                         std::uint8_t failure = 0;
                         for (const auto each : collect->failures) {
                             if (each != 0) {
                                 failure = each;
                                 break;
                             }
                         }
                         collect->done(std::move(collect->results), failure);
                     }
                 });
    }
}

void Server::Impl::WithIdentity(std::function<void(const doip::EntityIdentity&)> then) {
    doip::EntityIdentity identity;
    identity.logicalAddress = config.logicalAddress;
    identity.eid = config.eid;
    identity.gid = config.gid;
    identity.vin.fill(0xFF);
    if (config.vin.service.empty()) {
        then(identity);
        return;
    }
    auto ask = std::make_shared<IdentityAsk>(io);
    ask->identity = identity;
    ask->then = std::move(then);
    // A VIN source that does not answer in time leaves the VIN unknown in this answer.
    ask->timer.expires_after(milliseconds{500});
    ask->timer.async_wait([ask](const boost::system::error_code& error) {
        if (!error && !ask->answered) {
            ask->answered = true;
            ask->then(ask->identity);
        }
    });
    vinWaiters.erase(std::remove_if(vinWaiters.begin(), vinWaiters.end(),
                                    [](const auto& waiter) { return waiter.expired(); }),
                     vinWaiters.end());
    vinWaiters.push_back(ask);
    // One call of the VIN source serves every identification that comes while it runs: a source
    // that never answers holds one call, not one for each datagram a host sends.
    if (vinCallRunning) {
        return;
    }
    vinCallRunning = true;
    app.Call(config.vin.service, config.vin.instance, config.vin.method, HandlerRequest(),
             [weak = weak_from_this(), layout = config.vin.output](std::uint8_t code,
                                                                   const Bytes& payload) {
                 auto self = weak.lock();
                 if (!self) {
                     return;
                 }
                 self->vinCallRunning = false;
                 const auto vin = code == 0
                                      ? uds::ReplyToUds(payload.data(), payload.size(), layout)
                                      : std::nullopt;
                 const auto waiters = std::move(self->vinWaiters);
                 self->vinWaiters.clear();
                 for (const auto& waiter : waiters) {
                     const auto waiting = waiter.lock();
                     if (!waiting || waiting->answered) {
                         continue;
                     }
                     waiting->answered = true;
                     waiting->timer.cancel();
                     if (vin && vin->size() == waiting->identity.vin.size()) {
                         std::copy(vin->begin(), vin->end(), waiting->identity.vin.begin());
                         waiting->identity.vinKnown = true;
                     }
                     waiting->then(waiting->identity);
                 }
             });
}

void Server::Impl::Start(const std::string& address, std::uint16_t port) {
    asio::ip::address bindAddress;
    if (address.empty()) {
        bindAddress = asio::ip::address_v6::any();
    } else {
        bindAddress = asio::ip::make_address(address);
    }
    const auto open = [&](auto& socket, auto endpoint) {
        socket.open(endpoint.protocol());
        if (endpoint.address().is_v6() && address.empty()) {
            socket.set_option(asio::ip::v6_only(false));
        }
        socket.set_option(asio::socket_base::reuse_address{true});
        socket.bind(endpoint);
    };
    try {
        open(acceptor, tcp::endpoint{bindAddress, port});
    } catch (const boost::system::system_error&) {
        if (!address.empty()) {
            throw;
        }
        // No IPv6 on this host: every IPv4 address.
        bindAddress = asio::ip::address_v4::any();
        acceptor = tcp::acceptor{io};
        open(acceptor, tcp::endpoint{bindAddress, port});
    }
    acceptor.listen();
    open(udpSocket, udp::endpoint{bindAddress, acceptor.local_endpoint().port()});
    ara::log::LogInfo() << "DoIP: listening on " << bindAddress.to_string() << " port "
                        << acceptor.local_endpoint().port();
    Accept();
    ReceiveDatagram();

    boost::system::error_code error;
    announcer.open(udp::v4(), error);
    if (!error) {
        announcer.set_option(asio::socket_base::broadcast{true}, error);
    }
    announcementsLeft = config.announcements;
    std::random_device random;
    announceTimer.expires_after(milliseconds{std::uniform_int_distribution<int>{0, 500}(random)});
    announceTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& e) {
        if (auto self = weak.lock(); self && !e) {
            self->Announce();
        }
    });
}

void Server::Impl::Announce() {
    if (stopped || announcementsLeft == 0) {
        return;
    }
    --announcementsLeft;
    WithIdentity([weak = weak_from_this()](const doip::EntityIdentity& identity) {
        auto self = weak.lock();
        if (!self || self->stopped || !self->announcer.is_open()) {
            return;
        }
        boost::system::error_code error;
        const auto address = asio::ip::make_address(self->config.announcementAddress, error);
        if (error) {
            return;
        }
        const auto frame =
            doip::Frame(self->config.protocolVersion, doip::payload::kVehicleAnnouncement,
                        doip::VehicleAnnouncement(identity));
        self->announcer.send_to(asio::buffer(frame),
                                udp::endpoint{address, self->udpSocket.local_endpoint().port()}, 0,
                                error);
        if (error) {
            ara::log::LogWarn() << "DoIP: vehicle announcement not sent: " << error.message();
        }
    });
    announceTimer.expires_after(milliseconds{config.announcementIntervalMs});
    announceTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& e) {
        if (auto self = weak.lock(); self && !e) {
            self->Announce();
        }
    });
}

void Server::Impl::Accept() {
    acceptor.async_accept(
        [weak = weak_from_this()](const boost::system::error_code& error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || self->stopped) {
                return;
            }
            if (!error) {
                // At most twice as many sockets as testers allowed: those that never ask for
                // routing activation go after the initial inactivity time, and when there is no
                // room, the oldest of them makes room at once, so that a host that opens sockets
                // and leaves them silent does not keep testers out.
                if (!self->MakeRoom()) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    ara::log::LogWarn() << "DoIP: connection refused, too many open";
                } else {
                    // The acknowledgement and the answer are separate writes: without this the
                    // answer waits for the tester's delayed acknowledgement of the first.
                    boost::system::error_code ignored;
                    socket.set_option(tcp::no_delay{true}, ignored);
                    auto connection =
                        std::make_shared<Connection>(*self, std::move(socket), ++self->accepted);
                    self->connections.insert(connection);
                    connection->Start();
                }
            } else if (error == asio::error::operation_aborted) {
                return;
            }
            self->Accept();
        });
}

void Server::Impl::ReceiveDatagram() {
    udpSocket.async_receive_from(
        asio::buffer(datagram), sender,
        [weak = weak_from_this()](const boost::system::error_code& error, std::size_t size) {
            auto self = weak.lock();
            if (!self || self->stopped || error == asio::error::operation_aborted) {
                return;
            }
            if (!error) {
                self->OnDatagram(size);
            }
            self->ReceiveDatagram();
        });
}

void Server::Impl::SendDatagram(const Bytes& frame, const udp::endpoint& to) {
    // A flood of requests does not pile up answers.
    if (datagramsInFlight >= 64) {
        return;
    }
    ++datagramsInFlight;
    auto buffer = std::make_shared<Bytes>(frame);
    udpSocket.async_send_to(
        asio::buffer(*buffer), to,
        [weak = weak_from_this(), buffer](const boost::system::error_code&, std::size_t) {
            if (auto self = weak.lock()) {
                --self->datagramsInFlight;
            }
        });
}

void Server::Impl::OnDatagram(std::size_t size) {
    const auto header = doip::ParseHeader(datagram.data(), size);
    if (!header) {
        return;
    }
    const auto to = sender;
    const auto version =
        header->version == 2 || header->version == 3 ? header->version : config.protocolVersion;
    auto verdict = doip::CheckHeader(*header, false, config.maxPayload);
    if (verdict.accept && header->length != size - doip::kHeaderSize) {
        verdict = {false, doip::nack::kInvalidPayloadLength, true, false};
    }
    if (!verdict.accept) {
        SendDatagram(doip::Frame(version, doip::payload::kGenericNack, {verdict.nackCode}), to);
        return;
    }
    const std::uint8_t* payload = datagram.data() + doip::kHeaderSize;
    switch (header->type) {
        case doip::payload::kVehicleIdRequest:
        case doip::payload::kVehicleIdRequestEid:
        case doip::payload::kVehicleIdRequestVin: {
            const auto type = header->type;
            Bytes request(payload, payload + header->length);
            WithIdentity([weak = weak_from_this(), type, request, to,
                          version](const doip::EntityIdentity& identity) {
                auto self = weak.lock();
                if (!self || self->stopped ||
                    !doip::IdentificationMatches(type, request.data(), request.size(), identity)) {
                    return;
                }
                self->SendDatagram(doip::Frame(version, doip::payload::kVehicleAnnouncement,
                                               doip::VehicleAnnouncement(identity)),
                                   to);
            });
            break;
        }
        case doip::payload::kEntityStatusRequest: {
            const auto maxData = config.maxPayload;
            SendDatagram(doip::Frame(version, doip::payload::kEntityStatusResponse,
                                     {0x01, static_cast<std::uint8_t>(config.maxConnections),
                                      static_cast<std::uint8_t>(ActiveConnections()),
                                      static_cast<std::uint8_t>(maxData >> 24U),
                                      static_cast<std::uint8_t>(maxData >> 16U),
                                      static_cast<std::uint8_t>(maxData >> 8U),
                                      static_cast<std::uint8_t>(maxData)}),
                         to);
            break;
        }
        case doip::payload::kPowerModeRequest:
            SendDatagram(doip::Frame(version, doip::payload::kPowerModeResponse, {0x01}), to);
            break;
        default:
            break;
    }
}

bool Server::Impl::MakeRoom() {
    std::size_t open = 0;
    std::shared_ptr<Connection> oldestIdle;
    for (const auto& connection : connections) {
        open += connection->Open() ? 1U : 0U;
        if (connection->Idle() && (!oldestIdle || connection->Order() < oldestIdle->Order())) {
            oldestIdle = connection;
        }
    }
    if (open < 2 * config.maxConnections) {
        return true;
    }
    if (!oldestIdle) {
        return false;
    }
    oldestIdle->Close("room made for a new connection");
    return true;
}

std::size_t Server::Impl::ActiveConnections() const {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                  [](const auto& c) { return c->Activated(); }));
}

void Server::Impl::CheckAllAlive(std::function<void(bool)> done) {
    struct Round {
        std::size_t missing{0};
        bool freed{false};
        std::function<void(bool)> done;
    };
    auto round = std::make_shared<Round>();
    round->done = std::move(done);
    std::vector<std::shared_ptr<Connection>> active;
    for (const auto& connection : connections) {
        if (connection->Activated()) {
            active.push_back(connection);
        }
    }
    round->missing = active.size() + 1;
    // The answers may come while a connection closes, with the set of connections being walked:
    // the outcome is handed over on a turn of its own.
    const auto arrived = [weak = weak_from_this(), round](bool alive) {
        round->freed = round->freed || !alive;
        if (--round->missing == 0) {
            if (auto self = weak.lock()) {
                asio::post(self->io, [round] { round->done(round->freed); });
            }
        }
    };
    for (const auto& connection : active) {
        connection->AliveCheck(arrived);
    }
    arrived(true);
}

std::shared_ptr<Connection> Server::Impl::ActiveWith(std::uint16_t source,
                                                     const Connection* except) const {
    for (const auto& connection : connections) {
        if (connection.get() != except && connection->Activated() &&
            connection->Source() == source) {
            return connection;
        }
    }
    return nullptr;
}

void Server::Impl::Remove(const std::shared_ptr<Connection>& connection) {
    // Not while the set may be walked by the caller: the connection goes on the next turn.
    asio::post(io, [weak = weak_from_this(), connection] {
        if (auto self = weak.lock()) {
            self->connections.erase(connection);
        }
    });
}

void Server::Impl::OnMonitorAction(const std::string& instance, std::uint8_t action) {
    const auto dtc = DtcOf(instance);
    if (dtc > 0xFFFFFF) {
        ara::log::LogWarn() << "DM: monitor " << instance << " has no DTC number";
        return;
    }
    if (dtcs.count(dtc) == 0) {
        dtcs[dtc] = kStatusAfterClear;
    }
    if (dtcSettingOffBy != nullptr) {
        ara::log::LogInfo() << "DM: DTC setting off, report of " << instance << " ignored";
        return;
    }
    auto& status = dtcs[dtc];
    if (action == 1) {
        status = static_cast<std::uint8_t>((status | kTestFailed | kTestFailedThisCycle | kPending |
                                            kConfirmed | kFailedSinceClear) &
                                           ~(kNotCompletedSinceClear | kNotCompletedThisCycle));
    } else if (action == 0) {
        status = static_cast<std::uint8_t>(
            status & ~(kTestFailed | kNotCompletedSinceClear | kNotCompletedThisCycle));
    }
    ara::log::LogInfo() << "DM: DTC " << dtc << " of monitor " << instance << " status "
                        << static_cast<int>(status);
    PublishStoredEntries();
}

void Server::Impl::OnMonitorSubscribed(const std::string& instance) {
    // The monitor runs its test again, so its current result is known.
    app.Call(std::string{"px::dm::dem::DiagnosticMonitor"}, instance, 0, {config.restartReason},
             [](std::uint8_t, Bytes) {});
}

void Server::Impl::ClearDtcs(std::uint32_t group) {
    for (auto& [dtc, status] : dtcs) {
        if (group != 0xFFFFFF && group != dtc) {
            continue;
        }
        status = kStatusAfterClear;
        char instance[16];
        std::snprintf(instance, sizeof instance, "%u", dtc);
        app.Call(std::string{"px::dm::dem::DiagnosticMonitor"}, instance, 0, {config.clearReason},
                 [](std::uint8_t, Bytes) {});
    }
    ara::log::LogInfo() << "DM: DTCs cleared, group " << group;
    PublishStoredEntries();
}

void Server::Impl::PublishStoredEntries() {
    std::uint32_t count = 0;
    for (const auto& entry : dtcs) {
        count += (entry.second & kConfirmed) != 0 ? 1 : 0;
    }
    if (count != storedEntries) {
        storedEntries = count;
        app.SetStoredEntries(count);
    }
}

void Server::Impl::SetDtcSetting(bool on, const Connection* owner) {
    dtcSettingOffBy = on ? nullptr : owner;
    ara::log::LogInfo() << "DM: DTC setting " << (on ? "on" : "off");
}

void Server::Impl::ReleaseDtcSetting(const Connection* owner) {
    if (dtcSettingOffBy == owner && owner != nullptr) {
        dtcSettingOffBy = nullptr;
        ara::log::LogInfo() << "DM: DTC setting on again, its session ended";
    }
}

void Server::Impl::StartSecurityDelay() {
    delayActive = true;
    securityDelay.expires_after(milliseconds{config.securityDelayMs});
    securityDelay.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (auto self = weak.lock(); self && !error) {
            self->delayActive = false;
            self->failedAttempts = 0;
        }
    });
}

void Server::Impl::ResetEcu(std::uint8_t type) {
    ara::log::LogInfo() << "DM: ECU reset " << static_cast<int>(type)
                        << ", every conversation starts again";
    // Restarting a conversation may answer its running request, and a tester that reads nothing
    // loses its connection there: the set is walked on a copy.
    const auto open = connections;
    for (const auto& connection : open) {
        connection->Restart();
    }
    if (dtcSettingOffBy != nullptr) {
        dtcSettingOffBy = nullptr;
        ara::log::LogInfo() << "DM: DTC setting on again after the reset";
    }
    // The failed attempts count for the ECU, so a reset does not give a guesser new ones: the
    // counter stays, and a delay that was running starts again in full.
    if (delayActive) {
        StartSecurityDelay();
    }
}

void Server::Impl::Stop() {
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    udpSocket.close(ignored);
    announcer.close(ignored);
    announceTimer.cancel();
    securityDelay.cancel();
    auto open = connections;
    for (const auto& connection : open) {
        connection->Close("stopping");
    }
    connections.clear();
}

Server::Server(asio::io_context& io, Config config, AppLink& app)
    : m_impl{std::make_shared<Impl>(io, std::move(config), app)} {
    app.OfferEventMemory([weak = std::weak_ptr<Impl>{m_impl}](std::uint32_t group) {
        if (auto self = weak.lock()) {
            self->ClearDtcs(group == 0xFFFFFFFFU ? 0xFFFFFF : group);
        }
    });
    app.WatchMonitors(
        [weak = std::weak_ptr<Impl>{m_impl}](const std::string& instance, std::uint8_t action) {
            if (auto self = weak.lock()) {
                self->OnMonitorAction(instance, action);
            }
        },
        [weak = std::weak_ptr<Impl>{m_impl}](const std::string& instance) {
            if (auto self = weak.lock()) {
                self->OnMonitorSubscribed(instance);
            }
        });
}

Server::~Server() {
    m_impl->Stop();
}

void Server::Start(const std::string& address, std::uint16_t port) {
    m_impl->Start(address, port);
}

void Server::Stop() {
    m_impl->Stop();
}

std::uint16_t Server::Port() const {
    return m_impl->acceptor.local_endpoint().port();
}

}  // namespace tdia::dm

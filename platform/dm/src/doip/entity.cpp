#include "doip/entity.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <random>

#include "ara/log/logging.h"
#include "doip/connection.hpp"

namespace tdia::dm::doip {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// The first announcement leaves after a random wait up to this, so that entities that start
// together do not answer at once.
constexpr int kAnnouncementJitterMs = 500;

}  // namespace

Entity::Entity(asio::io_context& io, Ecu& ecu, const uds::Services& services)
    : m_io{io},
      m_ecu{ecu},
      m_config{ecu.Configuration()},
      m_services{services},
      m_identity{std::make_shared<IdentitySource>(m_config, ecu.App(), ecu.Timers())},
      m_acceptor{io},
      m_udp{io},
      m_announcer{io},
      m_announceTimer{ecu.Timers().MakeTimer()} {}

Entity::~Entity() {
    Stop();
}

void Entity::Start(const std::string& address, std::uint16_t port) {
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
        open(m_acceptor, tcp::endpoint{bindAddress, port});
    } catch (const boost::system::system_error&) {
        if (!address.empty()) {
            throw;
        }
        // No IPv6 on this host: every IPv4 address.
        bindAddress = asio::ip::address_v4::any();
        m_acceptor = tcp::acceptor{m_io};
        open(m_acceptor, tcp::endpoint{bindAddress, port});
    }
    m_acceptor.listen();
    open(m_udp, udp::endpoint{bindAddress, m_acceptor.local_endpoint().port()});
    ara::log::LogInfo() << "DoIP: listening on " << bindAddress.to_string() << " port "
                        << m_acceptor.local_endpoint().port();
    Accept();
    ReceiveDatagram();

    boost::system::error_code error;
    m_announcer.open(udp::v4(), error);
    if (!error) {
        m_announcer.set_option(asio::socket_base::broadcast{true}, error);
    }
    m_announcementsLeft = m_config.announcements;
    std::random_device random;
    ScheduleAnnouncement(
        milliseconds{std::uniform_int_distribution<int>{0, kAnnouncementJitterMs}(random)});
}

std::uint16_t Entity::Port() const {
    return m_acceptor.local_endpoint().port();
}

void Entity::ScheduleAnnouncement(milliseconds after) {
    m_announceTimer->Start(after, [this] { Announce(); });
}

void Entity::Announce() {
    if (m_stopped || m_announcementsLeft == 0) {
        return;
    }
    --m_announcementsLeft;
    m_identity->WithIdentity([weak = weak_from_this()](const EntityIdentity& identity) {
        auto self = weak.lock();
        if (!self || self->m_stopped || !self->m_announcer.is_open()) {
            return;
        }
        boost::system::error_code error;
        const auto address = asio::ip::make_address(self->m_config.announcementAddress, error);
        if (error) {
            return;
        }
        const auto frame = Frame(self->m_config.protocolVersion, payload::kVehicleAnnouncement,
                                 VehicleAnnouncement(identity));
        self->m_announcer.send_to(asio::buffer(frame),
                                  udp::endpoint{address, self->m_udp.local_endpoint().port()}, 0,
                                  error);
        if (error) {
            ara::log::LogWarn() << "DoIP: vehicle announcement not sent: " << error.message();
        }
    });
    ScheduleAnnouncement(milliseconds{m_config.announcementIntervalMs});
}

void Entity::Accept() {
    m_acceptor.async_accept(
        [weak = weak_from_this()](const boost::system::error_code& error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || self->m_stopped) {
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
                        std::make_shared<Connection>(*self, std::move(socket), ++self->m_accepted);
                    self->m_connections.insert(connection);
                    connection->Start();
                }
            } else if (error == asio::error::operation_aborted) {
                return;
            }
            self->Accept();
        });
}

bool Entity::MakeRoom() {
    std::size_t open = 0;
    std::shared_ptr<Connection> oldestIdle;
    for (const auto& connection : m_connections) {
        open += connection->Open() ? 1U : 0U;
        if (connection->Idle() && (!oldestIdle || connection->Order() < oldestIdle->Order())) {
            oldestIdle = connection;
        }
    }
    if (open < 2 * m_config.maxConnections) {
        return true;
    }
    if (!oldestIdle) {
        return false;
    }
    oldestIdle->Close("room made for a new connection");
    return true;
}

std::size_t Entity::ActiveConnections() const {
    return static_cast<std::size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                                  [](const auto& c) { return c->Activated(); }));
}

void Entity::CheckAllAlive(std::function<void(bool)> done) {
    struct Round {
        std::size_t missing{0};
        bool freed{false};
        std::function<void(bool)> done;
    };
    auto round = std::make_shared<Round>();
    round->done = std::move(done);
    std::vector<std::shared_ptr<Connection>> active;
    for (const auto& connection : m_connections) {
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
                asio::post(self->m_io, [round] { round->done(round->freed); });
            }
        }
    };
    for (const auto& connection : active) {
        connection->AliveCheck(arrived);
    }
    arrived(true);
}

std::shared_ptr<Connection> Entity::ActiveWith(std::uint16_t source,
                                               const Connection* except) const {
    for (const auto& connection : m_connections) {
        if (connection.get() != except && connection->Activated() &&
            connection->Source() == source) {
            return connection;
        }
    }
    return nullptr;
}

void Entity::Remove(const std::shared_ptr<Connection>& connection) {
    // Not while the set may be walked by the caller: the connection goes on the next turn.
    asio::post(m_io, [weak = weak_from_this(), connection] {
        if (auto self = weak.lock()) {
            self->m_connections.erase(connection);
        }
    });
}

void Entity::Stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_udp.close(ignored);
    m_announcer.close(ignored);
    m_announceTimer->Cancel();
    m_identity->Stop();
    auto open = m_connections;
    for (const auto& connection : open) {
        connection->Close("stopping");
    }
    m_connections.clear();
}

}  // namespace tdia::dm::doip

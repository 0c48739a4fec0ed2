// The DoIP entity: the TCP listener and its connections, the UDP socket that answers vehicle
// identification, entity status and power mode requests, and the vehicle announcements. A front
// end of the core: each activated connection carries one UDS channel on a conversation of the
// Ecu. Runs on the Diagnostic Manager's loop.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/ecu.hpp"
#include "doip/identity.hpp"
#include "uds/services.hpp"

namespace tdia::dm::doip {

class Connection;

class Entity : public std::enable_shared_from_this<Entity> {
  public:
    Entity(boost::asio::io_context& io, Ecu& ecu, const uds::Services& services);
    ~Entity();
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;

    // Listens on UDP and TCP at the address (empty: every address, IPv4 and IPv6) and port, and
    // sends the vehicle announcements. Throws boost::system::system_error when it cannot bind.
    void Start(const std::string& address, std::uint16_t port);
    // Closes every socket and timer.
    void Stop();
    std::uint16_t Port() const;

    // For the connections.
    Ecu& TheEcu() { return m_ecu; }
    const uds::Services& UdsServices() const { return m_services; }
    std::size_t ActiveConnections() const;
    // Sends the alive check on every activated connection; done(true) on a later turn when at
    // least one of them did not answer in time and has closed, done(false) when all answered.
    void CheckAllAlive(std::function<void(bool)> done);
    std::shared_ptr<Connection> ActiveWith(std::uint16_t source, const Connection* except) const;
    void Remove(const std::shared_ptr<Connection>& connection);

  private:
    using udp = boost::asio::ip::udp;

    void Accept();
    // Whether a new connection may be taken, after closing the oldest idle one if need be.
    bool MakeRoom();
    void ReceiveDatagram();
    void OnDatagram(std::size_t size);
    void SendDatagram(const Bytes& frame, const udp::endpoint& to);
    void ScheduleAnnouncement(std::chrono::milliseconds after);
    void Announce();

    boost::asio::io_context& m_io;
    Ecu& m_ecu;
    const Config& m_config;
    const uds::Services& m_services;
    std::shared_ptr<IdentitySource> m_identity;
    boost::asio::ip::tcp::acceptor m_acceptor;
    udp::socket m_udp;
    udp::socket m_announcer;
    std::unique_ptr<Timer> m_announceTimer;
    std::uint32_t m_announcementsLeft{0};
    std::array<std::uint8_t, 4200> m_datagram{};
    udp::endpoint m_sender;
    std::size_t m_datagramsInFlight{0};
    std::set<std::shared_ptr<Connection>> m_connections;
    std::uint64_t m_accepted{0};
    bool m_stopped{false};
};

}  // namespace tdia::dm::doip

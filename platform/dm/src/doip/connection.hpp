// One tester's TCP connection to the entity: the DoIP messages read from the socket, the frames
// queued to it, its inactivity and alive check timers, routing activation, and the acknowledged
// diagnostic messages handed to the UDS channel that routing activation opens. Runs on the
// Diagnostic Manager's loop.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "doip/routing_activation.hpp"
#include "doip_codec.hpp"
#include "uds/channel.hpp"

namespace tdia::dm::doip {

class Entity;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // order: accepted before every connection of a higher order.
    Connection(Entity& entity, boost::asio::ip::tcp::socket socket, std::uint64_t order);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start();
    void Close(const char* reason);

    bool Activated() const { return m_activated && !m_closed; }
    // Open and not asked for routing activation yet.
    bool Idle() const { return !m_activated && !m_activating && !m_closed; }
    bool Open() const { return !m_closed; }
    std::uint64_t Order() const { return m_order; }
    std::uint16_t Source() const { return m_source; }

    // Asks the tester whether it is still there; done(true) when it answers in time, otherwise
    // the connection closes and done(false).
    void AliveCheck(std::function<void(bool)> done);

  private:
    void ArmInactivity(std::uint32_t ms);
    void Read();
    void OnBytes(std::size_t size);
    void OnMessage(const Header& header, const std::uint8_t* data, std::size_t size);
    void OnAliveCheckResponse();
    void OnRoutingActivation(const RoutingActivationRequest& request);
    void RespondActivation(std::uint16_t tester, std::uint8_t code);
    // The activation waits for alive checks: the tester has asked for it in time, so the
    // initial inactivity no longer runs. The check's outcome reaches then while the connection
    // is open.
    std::function<void(bool)> AwaitCheck(std::function<void(Connection&, bool)> then);
    void Activate(std::uint16_t source);
    void OnDiagnosticMessage(const DiagnosticMessage& message);

    void SendDoip(std::uint16_t type, const Bytes& payload);
    void Write();
    void CloseAfterWrites(const char* reason);

    Entity& m_entity;
    const Config& m_config;
    std::uint64_t m_order;
    boost::asio::ip::tcp::socket m_socket;
    std::string m_peer;
    StreamReader m_reader;
    std::array<std::uint8_t, 4096> m_readBuffer{};
    std::deque<Bytes> m_writes;
    std::size_t m_queued{0};
    bool m_closed{false};
    bool m_closeWhenWritten{false};
    bool m_reading{true};
    const char* m_closeReason{""};
    std::uint8_t m_version{0};
    std::unique_ptr<Timer> m_inactivity;
    std::unique_ptr<Timer> m_alive;
    std::vector<std::function<void(bool)>> m_aliveWaiters;
    bool m_activated{false};
    bool m_activating{false};
    std::uint16_t m_source{0};
    std::unique_ptr<uds::Channel> m_channel;
};

}  // namespace tdia::dm::doip

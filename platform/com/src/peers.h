// Other runtimes as this process sees them. Each pair of processes holds two connections: the one
// a process opened carries its calls and subscriptions to the other's instances, and brings back
// the other's offers, replies and notifications; the one it accepted carries the other's calls to
// its own instances.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "connection.h"
#include "px/com/binding/binding.h"

namespace px::com::binding::internal {

// Reaches an instance offered by a peer.
class RemoteEndpoint : public Endpoint, public std::enable_shared_from_this<RemoteEndpoint> {
  public:
    RemoteEndpoint(std::weak_ptr<Peer> peer, std::uint16_t number, std::string service)
        : m_peer{std::move(peer)}, m_number{number}, m_service{std::move(service)} {}

    const std::string& Service() const noexcept { return m_service; }
    bool Available() const override { return m_available.load(); }
    std::uint16_t ServiceNumber() const noexcept override { return m_number; }
    bool Request(const Bytes& message, const std::shared_ptr<MessageSink>& from) override;
    bool RequestWithReader(const Bytes& message, const std::shared_ptr<MessageSink>& from,
                           std::shared_ptr<qm::com::WaitHelper>& reader) override;
    bool Subscribe(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) override;
    void Unsubscribe(std::uint16_t eventId, const MessageSink& sink) override;
    void Forget(const MessageSink& sink) override;

    // The instance is gone: calls pending on it fail at once.
    void Lost();
    // The client ports that have used the instance and are not gone.
    std::size_t Users() const;

  private:
    bool Use(const std::shared_ptr<MessageSink>& sink);

    std::weak_ptr<Peer> m_peer;
    const std::uint16_t m_number;
    const std::string m_service;
    std::atomic<bool> m_available{true};
    mutable std::mutex m_mutex;
    // Told when the instance is lost; each leaves as its port goes.
    std::map<const MessageSink*, std::weak_ptr<MessageSink>> m_users;
};

// Another process of the same user as this process reaches it: through the connection this
// process opened to it. It exists from the moment this process starts connecting.
class Peer : public std::enable_shared_from_this<Peer> {
  public:
    explicit Peer(std::uint32_t pid) : m_pid{pid} {}

    std::uint32_t Pid() const noexcept { return m_pid; }

    std::shared_ptr<Connection> TheConnection() const;
    void SetConnection(std::shared_ptr<Connection> connection);
    bool Send(const Bytes& message);
    // A request: the reader of its reply, if the connection has one, in `reader`.
    bool SendRequest(const Bytes& message, std::shared_ptr<qm::com::WaitHelper>& reader);

    // Replies and notifications for a local client port come back by its identifier.
    void RememberClient(const std::shared_ptr<MessageSink>& sink);
    std::shared_ptr<MessageSink> LocalClient(std::uint16_t clientId);
    // The client port of that identifier has gone.
    void ForgetClient(std::uint16_t clientId);
    // The client ports remembered, and the users of the peer's instances: for the tests of what
    // this process holds.
    std::size_t LocalClients() const;
    std::size_t EndpointUsers() const;

    // Null when the peer already offers kMaxOffersPerPeer instances.
    std::shared_ptr<RemoteEndpoint> AddOffer(std::uint16_t number, const std::string& service);
    std::shared_ptr<RemoteEndpoint> TakeOffer(std::uint16_t number);
    // Every offer, and forgets the clients: the peer is gone.
    std::vector<std::shared_ptr<RemoteEndpoint>> TakeAllOffers();

  private:
    const std::uint32_t m_pid;
    mutable std::mutex m_mutex;
    std::shared_ptr<Connection> m_connection;
    std::map<std::uint16_t, std::shared_ptr<RemoteEndpoint>> m_offers;
    std::map<std::uint16_t, std::weak_ptr<MessageSink>> m_localClients;
};

class Session;

// Stands, at this process's server ports, for one client port of a peer.
class RemoteClient : public MessageSink {
  public:
    RemoteClient(std::weak_ptr<Session> session, std::uint16_t clientId)
        : m_session{std::move(session)}, m_clientId{clientId} {}
    // The session forgets the client once no call of it is pending and it holds no subscription.
    ~RemoteClient() override;
    RemoteClient(const RemoteClient&) = delete;
    RemoteClient& operator=(const RemoteClient&) = delete;
    void OnMessage(const std::uint8_t* data, std::size_t size) override;
    void OnEndpointLost(const Endpoint&) override {}
    void OnSubscribed(std::uint16_t serviceNumber, std::uint16_t eventId) override;
    std::uint16_t ClientId() const noexcept override { return m_clientId; }

  private:
    std::weak_ptr<Session> m_session;
    const std::uint16_t m_clientId;
};

// What another process does with this process's instances, over a connection it opened: its
// clients and their subscriptions, which end with the connection. A client is held by its
// subscriptions and by its calls still to be answered, not by the session: a peer that uses a new
// client identifier for every call leaves nothing behind.
class Session : public std::enable_shared_from_this<Session> {
  public:
    struct Subscription {
        std::uint16_t number;
        std::uint16_t eventId;
        std::shared_ptr<RemoteClient> client;
    };

    Session(std::shared_ptr<Connection> connection, std::uint32_t pid)
        : m_connection{std::move(connection)}, m_pid{pid} {}

    std::uint32_t Pid() const noexcept { return m_pid; }
    const std::shared_ptr<Connection>& TheConnection() const noexcept { return m_connection; }

    // The client of that identifier, made if there is none.
    std::shared_ptr<RemoteClient> Client(std::uint16_t clientId);
    // The client of that identifier if there is one.
    std::shared_ptr<RemoteClient> Known(std::uint16_t clientId);
    // Called by a client that goes.
    void Forget(std::uint16_t clientId);
    std::size_t Clients() const;

    // False when the session holds kMaxSubscriptionsPerConnection already.
    bool AddSubscription(std::uint16_t number, std::uint16_t eventId,
                         const std::shared_ptr<RemoteClient>& client);
    // The client of the subscription that ended, null when there was none.
    std::shared_ptr<RemoteClient> RemoveSubscription(std::uint16_t number, std::uint16_t eventId,
                                                     std::uint16_t clientId);
    // Every subscription, and forgets the clients: the connection has ended.
    std::vector<Subscription> End();

  private:
    using Key = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;

    const std::shared_ptr<Connection> m_connection;
    const std::uint32_t m_pid;
    // Taken last of all locks: nothing else is locked, and no client is let go, while it is held.
    mutable std::mutex m_mutex;
    std::map<std::uint16_t, std::weak_ptr<RemoteClient>> m_clients;
    // By service number, event and client identifier.
    std::map<Key, std::shared_ptr<RemoteClient>> m_subscriptions;
};

}  // namespace px::com::binding::internal

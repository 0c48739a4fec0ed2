#include "peers.h"

#include "control.h"
#include "px/com/someip/message.h"
#include "transport.h"

namespace px::com::binding::internal {

namespace {

// Drops the entry of a sink or client that has gone; an entry made meanwhile for a new one at the
// same key stays.
template <class Map, class Key>
void EraseIfGone(Map& map, const Key& key) {
    const auto found = map.find(key);
    if (found != map.end() && found->second.expired()) {
        map.erase(found);
    }
}

}  // namespace

bool RemoteEndpoint::Use(const std::shared_ptr<MessageSink>& sink) {
    const auto peer = m_peer.lock();
    if (!peer || !m_available.load()) {
        return false;
    }
    peer->RememberClient(sink);
    std::lock_guard<std::mutex> lock{m_mutex};
    auto& user = m_users[sink.get()];
    if (user.expired()) {
        user = sink;
    }
    return true;
}

bool RemoteEndpoint::Request(const Bytes& message, const std::shared_ptr<MessageSink>& from) {
    std::shared_ptr<qm::com::WaitHelper> unused;
    return RequestWithReader(message, from, unused);
}

bool RemoteEndpoint::RequestWithReader(const Bytes& message,
                                       const std::shared_ptr<MessageSink>& from,
                                       std::shared_ptr<qm::com::WaitHelper>& reader) {
    if (!Use(from)) {
        return false;
    }
    const auto peer = m_peer.lock();
    return peer && peer->SendRequest(message, reader);
}

bool RemoteEndpoint::Subscribe(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) {
    if (!Use(sink)) {
        return false;
    }
    const auto peer = m_peer.lock();
    return peer && peer->Send(control::Encode(
                       control::Subscription{true, m_number, eventId, sink->ClientId()}));
}

void RemoteEndpoint::Unsubscribe(std::uint16_t eventId, const MessageSink& sink) {
    if (const auto peer = m_peer.lock()) {
        peer->Send(
            control::Encode(control::Subscription{false, m_number, eventId, sink.ClientId()}));
    }
}

void RemoteEndpoint::Forget(const MessageSink& sink) {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        EraseIfGone(m_users, &sink);
    }
    if (const auto peer = m_peer.lock()) {
        peer->ForgetClient(sink.ClientId());
    }
}

std::size_t RemoteEndpoint::Users() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_users.size();
}

void RemoteEndpoint::Lost() {
    m_available.store(false);
    std::map<const MessageSink*, std::weak_ptr<MessageSink>> users;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        users.swap(m_users);
    }
    for (const auto& user : users) {
        if (const auto sink = user.second.lock()) {
            sink->OnEndpointLost(*this);
        }
    }
}

std::shared_ptr<Connection> Peer::TheConnection() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_connection;
}

void Peer::SetConnection(std::shared_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock{m_mutex};
    m_connection = std::move(connection);
}

bool Peer::Send(const Bytes& message) {
    const auto connection = TheConnection();
    return connection && connection->Send(message);
}

bool Peer::SendRequest(const Bytes& message, std::shared_ptr<qm::com::WaitHelper>& reader) {
    const auto connection = TheConnection();
    return connection && connection->SendRequest(message, reader);
}

void Peer::RememberClient(const std::shared_ptr<MessageSink>& sink) {
    std::lock_guard<std::mutex> lock{m_mutex};
    auto& client = m_localClients[sink->ClientId()];
    // Compared without taking a reference: one taken here could be the last, and a port that
    // goes under this lock would wait for it.
    if (client.owner_before(sink) || sink.owner_before(client)) {
        client = sink;
    }
}

void Peer::ForgetClient(std::uint16_t clientId) {
    std::lock_guard<std::mutex> lock{m_mutex};
    EraseIfGone(m_localClients, clientId);
}

std::size_t Peer::LocalClients() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_localClients.size();
}

std::size_t Peer::EndpointUsers() const {
    std::vector<std::shared_ptr<RemoteEndpoint>> offers;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        for (const auto& entry : m_offers) {
            offers.push_back(entry.second);
        }
    }
    std::size_t users = 0;
    for (const auto& offer : offers) {
        users += offer->Users();
    }
    return users;
}

std::shared_ptr<MessageSink> Peer::LocalClient(std::uint16_t clientId) {
    std::lock_guard<std::mutex> lock{m_mutex};
    const auto found = m_localClients.find(clientId);
    return found == m_localClients.end() ? nullptr : found->second.lock();
}

std::shared_ptr<RemoteEndpoint> Peer::AddOffer(std::uint16_t number, const std::string& service) {
    auto endpoint = std::make_shared<RemoteEndpoint>(weak_from_this(), number, service);
    std::lock_guard<std::mutex> lock{m_mutex};
    if (m_offers.size() >= kMaxOffersPerPeer && m_offers.count(number) == 0) {
        return nullptr;
    }
    m_offers[number] = endpoint;
    return endpoint;
}

std::shared_ptr<RemoteEndpoint> Peer::TakeOffer(std::uint16_t number) {
    std::lock_guard<std::mutex> lock{m_mutex};
    auto found = m_offers.find(number);
    if (found == m_offers.end()) {
        return nullptr;
    }
    auto endpoint = found->second;
    m_offers.erase(found);
    return endpoint;
}

std::vector<std::shared_ptr<RemoteEndpoint>> Peer::TakeAllOffers() {
    std::lock_guard<std::mutex> lock{m_mutex};
    std::vector<std::shared_ptr<RemoteEndpoint>> offers;
    for (auto& entry : m_offers) {
        offers.push_back(entry.second);
    }
    m_offers.clear();
    m_localClients.clear();
    return offers;
}

RemoteClient::~RemoteClient() {
    if (const auto session = m_session.lock()) {
        session->Forget(m_clientId);
    }
}

// Replies carry the caller's identifier already and go out as they are, without a copy.
// Notifications leave a server port without a client; the peer needs to know whose they are.
void RemoteClient::OnMessage(const std::uint8_t* data, std::size_t size) {
    const auto session = m_session.lock();
    if (!session || size < someip::kHeaderSize) {
        return;
    }
    const auto high = static_cast<std::uint8_t>(m_clientId >> 8U);
    const auto low = static_cast<std::uint8_t>(m_clientId & 0xFFU);
    if (data[8] == high && data[9] == low) {
        session->TheConnection()->Send(data, size);
        return;
    }
    Bytes message(data, data + size);
    message[8] = high;
    message[9] = low;
    session->TheConnection()->Send(message);
}

// Goes behind the notifications sent before it, on the same connection.
void RemoteClient::OnSubscribed(std::uint16_t serviceNumber, std::uint16_t eventId) {
    if (const auto session = m_session.lock()) {
        session->TheConnection()->Send(
            control::Encode(control::Subscribed{serviceNumber, eventId, m_clientId}));
    }
}

// The references handed out here are the callers' to let go: a client's last reference must never
// go while the lock is held, since the client's end takes it.
std::shared_ptr<RemoteClient> Session::Client(std::uint16_t clientId) {
    std::lock_guard<std::mutex> lock{m_mutex};
    auto& entry = m_clients[clientId];
    auto client = entry.lock();
    if (!client) {
        client = std::make_shared<RemoteClient>(weak_from_this(), clientId);
        entry = client;
    }
    return client;
}

std::shared_ptr<RemoteClient> Session::Known(std::uint16_t clientId) {
    std::lock_guard<std::mutex> lock{m_mutex};
    const auto found = m_clients.find(clientId);
    return found == m_clients.end() ? nullptr : found->second.lock();
}

void Session::Forget(std::uint16_t clientId) {
    std::lock_guard<std::mutex> lock{m_mutex};
    EraseIfGone(m_clients, clientId);
}

std::size_t Session::Clients() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_clients.size();
}

bool Session::AddSubscription(std::uint16_t number, std::uint16_t eventId,
                              const std::shared_ptr<RemoteClient>& client) {
    const Key key{number, eventId, client->ClientId()};
    std::lock_guard<std::mutex> lock{m_mutex};
    const auto found = m_subscriptions.find(key);
    if (found != m_subscriptions.end()) {
        // Held by the subscription, the client of that identifier is the same one still.
        return true;
    }
    if (m_subscriptions.size() >= kMaxSubscriptionsPerConnection) {
        return false;
    }
    m_subscriptions.emplace(key, client);
    return true;
}

std::shared_ptr<RemoteClient> Session::RemoveSubscription(std::uint16_t number,
                                                          std::uint16_t eventId,
                                                          std::uint16_t clientId) {
    std::lock_guard<std::mutex> lock{m_mutex};
    const auto found = m_subscriptions.find({number, eventId, clientId});
    if (found == m_subscriptions.end()) {
        return nullptr;
    }
    auto client = std::move(found->second);
    m_subscriptions.erase(found);
    return client;
}

std::vector<Session::Subscription> Session::End() {
    std::map<Key, std::shared_ptr<RemoteClient>> subscriptions;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        subscriptions.swap(m_subscriptions);
        m_clients.clear();
    }
    std::vector<Subscription> ended;
    ended.reserve(subscriptions.size());
    for (auto& [key, client] : subscriptions) {
        ended.push_back(Subscription{std::get<0>(key), std::get<1>(key), std::move(client)});
    }
    return ended;
}

}  // namespace px::com::binding::internal

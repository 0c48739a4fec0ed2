#include "transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "registry.h"

namespace px::com::binding::internal {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using someip::MessageHeader;
using someip::MessageType;
namespace ser = someip::serialization;

// Messages of the transport itself carry this service number.
constexpr std::uint16_t kControlService = 0xFFFF;
enum Control : std::uint16_t {
    kHello = 1,
    kOffer = 2,
    kStopOffer = 3,
    kSubscribe = 4,
    kUnsubscribe = 5,
};

std::string ErrorText(int error) {
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof buffer);
}

Bytes ControlMessage(Control control, const Bytes& payload) {
    MessageHeader header;
    header.service_id = kControlService;
    header.method_id = control;
    header.message_type = MessageType::kRequestNoReturn;
    return someip::EncodeMessage(header, payload);
}

// The runtime directory: the setting, else $XDG_RUNTIME_DIR/tdia-com, else /tmp/tdia-com-<uid>.
std::string DirectoryFromSetting() {
    if (const char* setting = std::getenv(kDirectorySetting); setting != nullptr && *setting) {
        return setting;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        return std::string{runtime} + "/tdia-com";
    }
    return "/tmp/tdia-com-" + std::to_string(::geteuid());
}

// Creates the directory, or accepts an existing one only when it is a real directory of this
// user that nobody else may enter; anything else could let another user see or fake offers.
bool PrepareDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        Incident(ara::log::LogLevel::kError, "runtime directory unusable",
                 {{"directory", path}, {"reason", ErrorText(errno)}});
        return false;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        Incident(ara::log::LogLevel::kError, "runtime directory unusable",
                 {{"directory", path},
                  {"reason", "not a directory of this user closed to everybody else"}});
        return false;
    }
    return true;
}

// The user of the process at the other end of a connected socket.
bool PeerIsSameUser(int fd, uid_t& peerUid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        peerUid = static_cast<uid_t>(-1);
        return false;
    }
    peerUid = credentials.uid;
    return credentials.uid == ::geteuid();
}

class Peer;

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Transport::Impl& transport, Socket socket, bool initiated)
        : m_transport{transport}, m_socket{std::move(socket)}, m_initiated{initiated} {}

    bool Initiated() const noexcept { return m_initiated; }
    std::shared_ptr<Peer> ThePeer() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_peer.lock();
    }
    void SetPeer(const std::shared_ptr<Peer>& peer) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_peer = peer;
    }

    void StartReading();
    // Sends one whole message, from any thread; false when the connection is closed.
    bool Send(const Bytes& message);
    // Ends the connection once; the transport learns of it on its own thread.
    void Close(const std::string& reason);

  private:
    void ReadMore();
    void Consume(std::size_t received);
    void WriteQueued();

    Transport::Impl& m_transport;
    Socket m_socket;
    const bool m_initiated;
    mutable std::mutex m_mutex;
    std::weak_ptr<Peer> m_peer;
    bool m_closed{false};
    bool m_writing{false};
    std::deque<Bytes> m_queue;
    std::array<std::uint8_t, 65536> m_chunk{};
    Bytes m_pending;
};

// Reaches an instance offered by a peer.
class RemoteEndpoint : public Endpoint, public std::enable_shared_from_this<RemoteEndpoint> {
  public:
    RemoteEndpoint(std::weak_ptr<Peer> peer, std::uint16_t number, std::string service)
        : m_peer{std::move(peer)}, m_number{number}, m_service{std::move(service)} {}

    const std::string& Service() const noexcept { return m_service; }
    bool Available() const override { return m_available.load(); }
    std::uint16_t ServiceNumber() const noexcept override { return m_number; }
    bool Request(const Bytes& message, const std::shared_ptr<MessageSink>& from) override;
    bool Subscribe(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) override;
    void Unsubscribe(std::uint16_t eventId, const MessageSink& sink) override;

    // The instance is gone: calls pending on it fail at once.
    void Lost();

  private:
    bool Use(const std::shared_ptr<MessageSink>& sink);

    std::weak_ptr<Peer> m_peer;
    const std::uint16_t m_number;
    const std::string m_service;
    std::atomic<bool> m_available{true};
    std::mutex m_mutex;
    std::map<const MessageSink*, std::weak_ptr<MessageSink>> m_users;
};

// Stands, at this process's server ports, for one client port of a peer.
class RemoteClient : public MessageSink {
  public:
    RemoteClient(std::weak_ptr<Peer> peer, std::uint16_t clientId)
        : m_peer{std::move(peer)}, m_clientId{clientId} {}
    void OnMessage(const std::uint8_t* data, std::size_t size) override;
    void OnEndpointLost(const Endpoint&) override {}
    std::uint16_t ClientId() const noexcept override { return m_clientId; }

  private:
    std::weak_ptr<Peer> m_peer;
    const std::uint16_t m_clientId;
};

// Another process of the same user, known by its process identifier.
class Peer : public std::enable_shared_from_this<Peer> {
  public:
    explicit Peer(std::uint32_t pid) : m_pid{pid} {}

    std::uint32_t Pid() const noexcept { return m_pid; }

    std::shared_ptr<Connection> TheConnection() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_connection;
    }
    void SetConnection(std::shared_ptr<Connection> connection) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_connection = std::move(connection);
    }

    bool Send(const Bytes& message) {
        const auto connection = TheConnection();
        return connection && connection->Send(message);
    }

    // Replies and notifications for a local client port come back by its identifier.
    void RememberClient(const std::shared_ptr<MessageSink>& sink) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_localClients[sink->ClientId()] = sink;
    }
    std::shared_ptr<MessageSink> LocalClient(std::uint16_t clientId) {
        std::lock_guard<std::mutex> lock{m_mutex};
        const auto found = m_localClients.find(clientId);
        return found == m_localClients.end() ? nullptr : found->second.lock();
    }

    std::shared_ptr<RemoteClient> Client(std::uint16_t clientId) {
        std::lock_guard<std::mutex> lock{m_mutex};
        auto& client = m_remoteClients[clientId];
        if (!client) {
            client = std::make_shared<RemoteClient>(weak_from_this(), clientId);
        }
        return client;
    }

    std::shared_ptr<RemoteEndpoint> AddOffer(std::uint16_t number, const std::string& service) {
        auto endpoint = std::make_shared<RemoteEndpoint>(weak_from_this(), number, service);
        std::lock_guard<std::mutex> lock{m_mutex};
        m_offers[number] = endpoint;
        return endpoint;
    }
    std::shared_ptr<RemoteEndpoint> TakeOffer(std::uint16_t number) {
        std::lock_guard<std::mutex> lock{m_mutex};
        auto found = m_offers.find(number);
        if (found == m_offers.end()) {
            return nullptr;
        }
        auto endpoint = found->second;
        m_offers.erase(found);
        return endpoint;
    }
    std::vector<std::shared_ptr<RemoteEndpoint>> TakeAllOffers() {
        std::lock_guard<std::mutex> lock{m_mutex};
        std::vector<std::shared_ptr<RemoteEndpoint>> offers;
        for (auto& entry : m_offers) {
            offers.push_back(entry.second);
        }
        m_offers.clear();
        m_remoteClients.clear();
        m_localClients.clear();
        return offers;
    }

  private:
    const std::uint32_t m_pid;
    mutable std::mutex m_mutex;
    std::shared_ptr<Connection> m_connection;
    std::map<std::uint16_t, std::shared_ptr<RemoteEndpoint>> m_offers;
    std::map<std::uint16_t, std::weak_ptr<MessageSink>> m_localClients;
    std::map<std::uint16_t, std::shared_ptr<RemoteClient>> m_remoteClients;
};

struct LocalOffer {
    std::string service;
    std::string instance;
    std::uint32_t descriptionWord;
    // When it was offered: a peer that joins later learns the offers in this order.
    std::uint64_t sequence;
};

Bytes OfferMessage(std::uint16_t number, const LocalOffer& offer) {
    return ControlMessage(
        kOffer, ser::encode(number, offer.descriptionWord, offer.service, offer.instance));
}

}  // namespace

struct Transport::Impl {
    Impl(Registry& registryRef, std::string directoryPath)
        : registry{registryRef},
          directory{std::move(directoryPath)},
          socketPath{directory + "/" + std::to_string(::getpid()) + ".sock"},
          acceptor{io} {}

    bool Listen();
    void ConnectToRunning();
    void Accept();
    void Adopt(Socket socket, bool initiated);
    void OnMessage(const std::shared_ptr<Connection>& connection, const std::uint8_t* data,
                   std::size_t size);
    void OnControl(const std::shared_ptr<Connection>& connection, const MessageHeader& header,
                   const std::uint8_t* payload, std::size_t size);
    void OnHello(const std::shared_ptr<Connection>& connection, std::uint32_t pid);
    void OnClosed(const std::shared_ptr<Connection>& connection, const std::string& reason);
    void LosePeer(const std::shared_ptr<Peer>& peer);
    void Stop();

    Registry& registry;
    const std::string directory;
    const std::string socketPath;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::local::stream_protocol::acceptor acceptor;
    std::thread thread;

    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<Peer>> peers;
    std::set<std::shared_ptr<Connection>> connections;
    std::map<std::uint16_t, LocalOffer> localOffers;
    std::uint64_t nextSequence{0};
};

namespace {

void Connection::StartReading() {
    asio::post(m_transport.io, [self = shared_from_this()] { self->ReadMore(); });
}

void Connection::ReadMore() {
    m_socket.async_read_some(
        asio::buffer(m_chunk),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t received) {
            if (error) {
                self->Close(error == asio::error::eof ? "the peer closed the connection"
                                                      : error.message());
                return;
            }
            self->Consume(received);
        });
}

// Splits what arrived into whole messages; a message that cannot be one ends the connection.
void Connection::Consume(std::size_t received) {
    m_pending.insert(m_pending.end(), m_chunk.begin(),
                     m_chunk.begin() + static_cast<std::ptrdiff_t>(received));
    std::size_t offset = 0;
    while (m_pending.size() - offset >= 8) {
        const std::uint8_t* at = m_pending.data() + offset;
        const std::uint32_t length = (std::uint32_t{at[4]} << 24U) | (std::uint32_t{at[5]} << 16U) |
                                     (std::uint32_t{at[6]} << 8U) | std::uint32_t{at[7]};
        if (length < 8 || length > kMaxMessageSize - 8) {
            Close("a message with length " + std::to_string(length) + " cannot be taken");
            return;
        }
        const std::size_t total = 8 + std::size_t{length};
        if (m_pending.size() - offset < total) {
            break;
        }
        m_transport.OnMessage(shared_from_this(), at, total);
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (m_closed) {
                return;
            }
        }
        offset += total;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(offset));
    ReadMore();
}

bool Connection::Send(const Bytes& message) {
    std::lock_guard<std::mutex> lock{m_mutex};
    if (m_closed) {
        return false;
    }
    if (!m_writing && m_queue.empty()) {
        // The common case goes out at once from the caller's thread, without a hand-over.
        const ssize_t sent = ::send(m_socket.native_handle(), message.data(), message.size(),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(message.size())) {
            return true;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            asio::post(m_transport.io, [self = shared_from_this(), reason = ErrorText(errno)] {
                self->Close(reason);
            });
            return false;
        }
        m_queue.emplace_back(message.begin() + (sent > 0 ? sent : 0), message.end());
    } else {
        m_queue.push_back(message);
    }
    if (!m_writing) {
        m_writing = true;
        asio::post(m_transport.io, [self = shared_from_this()] { self->WriteQueued(); });
    }
    return true;
}

void Connection::WriteQueued() {
    std::shared_ptr<Bytes> next;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed || m_queue.empty()) {
            m_writing = false;
            return;
        }
        next = std::make_shared<Bytes>(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    asio::async_write(
        m_socket, asio::buffer(*next),
        [self = shared_from_this(), next](const boost::system::error_code& error, std::size_t) {
            if (error) {
                self->Close(error.message());
                return;
            }
            self->WriteQueued();
        });
}

void Connection::Close(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return;
        }
        m_closed = true;
        m_queue.clear();
    }
    asio::post(m_transport.io, [self = shared_from_this(), reason] {
        boost::system::error_code ignored;
        self->m_socket.shutdown(Socket::shutdown_both, ignored);
        self->m_socket.close(ignored);
        self->m_transport.OnClosed(self, reason);
    });
}

bool RemoteEndpoint::Use(const std::shared_ptr<MessageSink>& sink) {
    const auto peer = m_peer.lock();
    if (!peer || !m_available.load()) {
        return false;
    }
    peer->RememberClient(sink);
    std::lock_guard<std::mutex> lock{m_mutex};
    m_users[sink.get()] = sink;
    return true;
}

bool RemoteEndpoint::Request(const Bytes& message, const std::shared_ptr<MessageSink>& from) {
    if (!Use(from)) {
        return false;
    }
    const auto peer = m_peer.lock();
    return peer && peer->Send(message);
}

bool RemoteEndpoint::Subscribe(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) {
    if (!Use(sink)) {
        return false;
    }
    const auto peer = m_peer.lock();
    return peer &&
           peer->Send(ControlMessage(kSubscribe, ser::encode(m_number, eventId, sink->ClientId())));
}

void RemoteEndpoint::Unsubscribe(std::uint16_t eventId, const MessageSink& sink) {
    if (const auto peer = m_peer.lock()) {
        peer->Send(ControlMessage(kUnsubscribe, ser::encode(m_number, eventId, sink.ClientId())));
    }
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

// Notifications leave a server port without a client; the peer needs to know whose they are.
void RemoteClient::OnMessage(const std::uint8_t* data, std::size_t size) {
    const auto peer = m_peer.lock();
    if (!peer || size < someip::kHeaderSize) {
        return;
    }
    Bytes message(data, data + size);
    message[8] = static_cast<std::uint8_t>(m_clientId >> 8U);
    message[9] = static_cast<std::uint8_t>(m_clientId & 0xFFU);
    peer->Send(message);
}

}  // namespace

bool Transport::Impl::Listen() {
    ::unlink(socketPath.c_str());
    boost::system::error_code error;
    acceptor.open(asio::local::stream_protocol{}, error);
    if (!error) {
        acceptor.bind(asio::local::stream_protocol::endpoint{socketPath}, error);
    }
    if (!error) {
        ::chmod(socketPath.c_str(), 0600);
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        Incident(ara::log::LogLevel::kError, "cannot listen",
                 {{"socket", socketPath}, {"reason", error.message()}});
        return false;
    }
    return true;
}

// Connects to every runtime that listens in the directory; the socket of a process that is gone
// is removed.
void Transport::Impl::ConnectToRunning() {
    DIR* entries = ::opendir(directory.c_str());
    if (entries == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name{entry->d_name};
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
            names.push_back(name);
        }
    }
    ::closedir(entries);
    for (const auto& name : names) {
        const std::string path = directory + "/" + name;
        if (path == socketPath) {
            continue;
        }
        Socket socket{io};
        boost::system::error_code error;
        socket.connect(asio::local::stream_protocol::endpoint{path}, error);
        if (error == asio::error::connection_refused || error == asio::error::not_found) {
            struct stat status {};
            if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
                status.st_uid == ::geteuid()) {
                ::unlink(path.c_str());
                Trace("stale socket removed", {{"socket", path}});
            }
            continue;
        }
        if (error) {
            continue;
        }
        Adopt(std::move(socket), true);
    }
}

void Transport::Impl::Accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, Socket socket) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (!error) {
            Adopt(std::move(socket), false);
        }
        Accept();
    });
}

void Transport::Impl::Adopt(Socket socket, bool initiated) {
    uid_t peerUid = 0;
    if (!PeerIsSameUser(socket.native_handle(), peerUid)) {
        Incident(ara::log::LogLevel::kWarn, "peer refused",
                 {{"reason", "another user"}, {"uid", std::to_string(peerUid)}});
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto connection = std::make_shared<Connection>(*this, std::move(socket), initiated);
    {
        std::lock_guard<std::mutex> lock{mutex};
        connections.insert(connection);
    }
    connection->Send(ControlMessage(kHello, ser::encode(static_cast<std::uint32_t>(::getpid()))));
    connection->StartReading();
}

void Transport::Impl::OnMessage(const std::shared_ptr<Connection>& connection,
                                const std::uint8_t* data, std::size_t size) {
    MessageHeader header;
    try {
        header = someip::DecodeHeader(data, size);
    } catch (const std::exception& error) {
        connection->Close(std::string{"malformed message: "} + error.what());
        return;
    }
    if (header.service_id == kControlService) {
        try {
            OnControl(connection, header, data + someip::kHeaderSize, size - someip::kHeaderSize);
        } catch (const std::exception& error) {
            connection->Close(std::string{"malformed control message: "} + error.what());
        }
        return;
    }
    const auto peer = connection->ThePeer();
    if (!peer) {
        connection->Close("a message before the peer said who it is");
        return;
    }
    if (header.message_type == MessageType::kRequest) {
        if (auto port = FindServerPort(header.service_id)) {
            port->HandleRequest(data, size, peer->Client(header.client_id));
        } else {
            // No such instance here (any more): the caller must not wait.
            MessageHeader reply = header;
            reply.message_type = MessageType::kError;
            reply.return_code = someip::reply_code::kServiceNotAvailable;
            peer->Send(someip::EncodeMessage(reply, {}));
        }
        return;
    }
    if (const auto client = peer->LocalClient(header.client_id)) {
        client->OnMessage(data, size);
    }
}

void Transport::Impl::OnControl(const std::shared_ptr<Connection>& connection,
                                const MessageHeader& header, const std::uint8_t* payload,
                                std::size_t size) {
    ser::Deserializer in{payload, size};
    if (header.method_id == kHello) {
        OnHello(connection, in.read_u32());
        return;
    }
    const auto peer = connection->ThePeer();
    if (!peer || peer->TheConnection() != connection) {
        // Before the hello, or on a connection that lost to another one: not for us.
        return;
    }
    switch (header.method_id) {
        case kOffer: {
            std::uint16_t number = 0;
            std::uint32_t word = 0;
            std::string service;
            std::string instance;
            ser::deserialize(in, number);
            ser::deserialize(in, word);
            ser::deserialize(in, service);
            ser::deserialize(in, instance);
            if (const auto previous = peer->TakeOffer(number)) {
                previous->Lost();
                registry.Remove(previous->Service(), previous);
            }
            registry.Add(service, Offer{instance, peer->AddOffer(number, service)});
            Trace("remote offer", {{"service", service},
                                   {"instance", instance},
                                   {"pid", std::to_string(peer->Pid())}});
            return;
        }
        case kStopOffer: {
            if (const auto endpoint = peer->TakeOffer(in.read_u16())) {
                endpoint->Lost();
                registry.Remove(endpoint->Service(), endpoint);
                Trace("remote withdrawal",
                      {{"service", endpoint->Service()}, {"pid", std::to_string(peer->Pid())}});
            }
            return;
        }
        case kSubscribe:
        case kUnsubscribe: {
            const std::uint16_t number = in.read_u16();
            const std::uint16_t eventId = in.read_u16();
            const std::uint16_t clientId = in.read_u16();
            const auto port = FindServerPort(number);
            if (!port) {
                return;
            }
            if (header.method_id == kSubscribe) {
                port->AddSubscriber(eventId, peer->Client(clientId));
            } else {
                port->RemoveSubscriber(eventId, *peer->Client(clientId));
            }
            return;
        }
        default:
            connection->Close("unknown control message " + std::to_string(header.method_id));
    }
}

// Two runtimes that found each other at the same moment hold two connections; both keep the one
// that the lower process identifier opened.
void Transport::Impl::OnHello(const std::shared_ptr<Connection>& connection, std::uint32_t pid) {
    if (connection->ThePeer()) {
        connection->Close("a second hello");
        return;
    }
    const auto self = static_cast<std::uint32_t>(::getpid());
    if (pid == self) {
        connection->Close("a connection to itself");
        return;
    }
    std::shared_ptr<Connection> loser;
    {
        // Offers go out under the lock, so that no withdrawal can overtake them.
        std::lock_guard<std::mutex> lock{mutex};
        auto& peer = peers[pid];
        if (!peer) {
            peer = std::make_shared<Peer>(pid);
        }
        const auto current = peer->TheConnection();
        const bool keepThis = !current || connection->Initiated() == (self < pid);
        connection->SetPeer(peer);
        if (!keepThis) {
            loser = connection;
        } else {
            loser = current;
            peer->SetConnection(connection);
            std::vector<std::pair<std::uint16_t, const LocalOffer*>> inOrder;
            for (const auto& offer : localOffers) {
                inOrder.emplace_back(offer.first, &offer.second);
            }
            std::sort(inOrder.begin(), inOrder.end(), [](const auto& a, const auto& b) {
                return a.second->sequence < b.second->sequence;
            });
            for (const auto& offer : inOrder) {
                connection->Send(OfferMessage(offer.first, *offer.second));
            }
        }
    }
    if (loser) {
        loser->Close("another connection to the same peer is kept");
    }
}

void Transport::Impl::OnClosed(const std::shared_ptr<Connection>& connection,
                               const std::string& reason) {
    std::shared_ptr<Peer> lost;
    {
        std::lock_guard<std::mutex> lock{mutex};
        connections.erase(connection);
        const auto peer = connection->ThePeer();
        if (peer && peer->TheConnection() == connection) {
            peer->SetConnection(nullptr);
            peers.erase(peer->Pid());
            lost = peer;
        }
    }
    if (lost) {
        Incident(ara::log::LogLevel::kInfo, "peer gone",
                 {{"pid", std::to_string(lost->Pid())}, {"reason", reason}});
        LosePeer(lost);
    } else if (reason.rfind("the peer closed", 0) != 0 &&
               reason.rfind("another connection", 0) != 0) {
        Incident(ara::log::LogLevel::kWarn, "connection closed", {{"reason", reason}});
    }
}

// Every instance of a peer that is gone is withdrawn, and the calls pending on it fail. An
// instance is unreachable before any search hears that it is gone, so that a caller who learnt of
// the withdrawal is refused at once.
void Transport::Impl::LosePeer(const std::shared_ptr<Peer>& peer) {
    for (const auto& endpoint : peer->TakeAllOffers()) {
        endpoint->Lost();
        registry.Remove(endpoint->Service(), endpoint);
    }
}

void Transport::Impl::Stop() {
    asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lock{mutex};
        open.assign(connections.begin(), connections.end());
    }
    for (const auto& connection : open) {
        connection->Close("the runtime stops");
    }
    work.reset();
    if (thread.joinable()) {
        thread.join();
    }
    ::unlink(socketPath.c_str());
    std::vector<std::shared_ptr<Peer>> remaining;
    {
        std::lock_guard<std::mutex> lock{mutex};
        for (auto& entry : peers) {
            remaining.push_back(entry.second);
        }
        peers.clear();
        connections.clear();
    }
    for (const auto& peer : remaining) {
        LosePeer(peer);
    }
}

std::unique_ptr<Transport> Transport::Start(Registry& registry) {
    const std::string directory = DirectoryFromSetting();
    if (directory == "off" || !PrepareDirectory(directory)) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(registry, directory);
    if (!impl->Listen()) {
        return nullptr;
    }
    auto* raw = impl.get();
    impl->Accept();
    impl->thread = std::thread{[raw] { raw->io.run(); }};
    std::unique_ptr<Transport> transport{new Transport(std::move(impl))};
    raw->ConnectToRunning();
    return transport;
}

Transport::Transport(std::unique_ptr<Impl> impl) : m_impl{std::move(impl)} {}

Transport::~Transport() {
    m_impl->Stop();
}

const std::string& Transport::Directory() const noexcept {
    return m_impl->directory;
}

// Offers and withdrawals go out under the lock, so that every peer sees them in the order they
// happened, also one that is just saying hello.
void Transport::Announce(std::uint16_t number, const std::string& service,
                         const std::string& instance, std::uint32_t descriptionWord) {
    std::lock_guard<std::mutex> lock{m_impl->mutex};
    const LocalOffer offer{service, instance, descriptionWord, m_impl->nextSequence++};
    const auto message = OfferMessage(number, offer);
    m_impl->localOffers[number] = offer;
    for (const auto& entry : m_impl->peers) {
        entry.second->Send(message);
    }
}

void Transport::Withdraw(std::uint16_t number) {
    const auto message = ControlMessage(kStopOffer, ser::encode(number));
    std::lock_guard<std::mutex> lock{m_impl->mutex};
    m_impl->localOffers.erase(number);
    for (const auto& entry : m_impl->peers) {
        entry.second->Send(message);
    }
}

}  // namespace px::com::binding::internal

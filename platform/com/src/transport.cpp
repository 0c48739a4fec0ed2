#include "transport.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "connection.h"
#include "control.h"
#include "instance_claims.h"
#include "internal.h"
#include "line_limit.h"
#include "peers.h"
#include "px/com/someip/message.h"
#include "registry.h"
#include "runtime_directory.h"

namespace px::com::binding::internal {

namespace {

namespace asio = boost::asio;
using someip::MessageHeader;
using someip::MessageType;

// A failed accept is tried again after this time; its line is written again only after a long
// quiet time.
constexpr std::chrono::milliseconds kAcceptRetry{250};
constexpr std::chrono::minutes kAcceptLogQuiet{1};
// Descriptors of the process that connections from other processes leave free.
constexpr rlim_t kDescriptorReserve = 32;
constexpr std::chrono::seconds kSweepPeriod{1};
// What a connection costs beyond the bytes it holds, and what connections that went must have
// held together before memory is handed back to the system.
constexpr std::size_t kConnectionCost = 2048;
constexpr std::size_t kReleaseToTrim = 16U << 20U;
// A peer that takes no connection is tried again this often, this many times.
constexpr std::chrono::milliseconds kConnectRetry{100};
constexpr int kConnectAttempts = 50;
// A connection to a peer that ended for a fault is opened again after a while, twice as long
// each time the peer faults again within a few minutes, up to a bound.
constexpr std::chrono::milliseconds kReconnectFirst{200};
constexpr std::chrono::milliseconds kReconnectLongest{30000};
constexpr std::chrono::minutes kFaultsRemembered{2};
// Lines about connections dropped or refused: at most this many in each period, the others
// counted in one line.
constexpr std::size_t kDropLines = 10;
constexpr std::chrono::seconds kDropLinePeriod{5};
// The longest name of a socket in the runtime directory: the largest process identifier, and the
// name a socket has before it listens.
constexpr const char* kLongestSocketName = "/4294967295.sock.new";

struct LocalOffer {
    std::string service;
    std::string instance;
    std::uint32_t descriptionWord;
    // When it was offered: a peer that joins later learns the offers in this order.
    std::uint64_t sequence;
};

Bytes OfferMessage(std::uint16_t number, const LocalOffer& offer) {
    return control::Encode(
        control::Offer{number, offer.descriptionWord, offer.service, offer.instance});
}

std::string SocketName(const std::string& directory, std::uint32_t pid) {
    return directory + "/" + std::to_string(pid) + ".sock";
}

// Connects the socket to a local socket's path without waiting: 0, or the error.
int ConnectNow(Socket& socket, const std::string& path) {
    boost::system::error_code error;
    socket.open(asio::local::stream_protocol{}, error);
    if (!error) {
        socket.non_blocking(true, error);
    }
    if (error) {
        return error.value();
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

std::string PidText(const Connection& connection) {
    return connection.Credentials().known ? std::to_string(connection.Credentials().pid)
                                          : std::string{"unknown"};
}

}  // namespace

struct Transport::Impl : ConnectionOwner, std::enable_shared_from_this<Transport::Impl> {
    Impl(Registry& registryRef, Pools& poolsRef, std::string directoryPath)
        : registry{registryRef},
          pools{poolsRef},
          directory{std::move(directoryPath)},
          self{static_cast<std::uint32_t>(::getpid())},
          socketPath{SocketName(directory, self)},
          acceptor{io} {}

    bool Listen();
    void Begin();
    void Stop();

    void ConnectToRunning();
    void ConnectTo(std::uint32_t pid);
    void TryToConnect(std::uint32_t pid, int attempt);
    void Accept();
    bool Stopping() {
        std::lock_guard<std::mutex> lock{mutex};
        return stopping;
    }
    void AcceptLater(bool limit, const std::string& reason);
    std::chrono::milliseconds NextReconnectDelay(std::uint32_t pid);
    // Runs the attempt after the delay on the transport's thread, unless the transport stops
    // first.
    void ConnectLater(std::chrono::milliseconds delay, std::function<void()> attempt);
    // A line about a connection dropped or refused, within the bound on such lines.
    void DropLine(const char* event, IncidentFields fields);
    void SayLinesLeftOut(std::size_t leftOut);
    bool NearDescriptorLimit();
    void Adopt(Socket socket, Role role, std::uint32_t expectedPid);

    void OnMessage(const std::shared_ptr<Connection>& connection, const std::uint8_t* data,
                   std::size_t size, HereRequest& here) override;
    void OnClosed(const std::shared_ptr<Connection>& connection, const std::string& reason,
                  Ending ending) override;
    void Defer(std::function<void()> task) override { asio::post(io, std::move(task)); }

    void OnControl(const std::shared_ptr<Connection>& connection, const control::Message& message);
    void OnHello(const std::shared_ptr<Connection>& connection, std::uint32_t pid);
    void OnOffer(const std::shared_ptr<Connection>& connection, const control::Offer& offer);
    void OnStopOffer(const std::shared_ptr<Connection>& connection, std::uint16_t number);
    void OnSubscription(const std::shared_ptr<Connection>& connection,
                        const control::Subscription& change);
    void OnRequest(const std::shared_ptr<Connection>& connection, const MessageHeader& header,
                   const std::uint8_t* data, std::size_t size, HereRequest& here);
    void LosePeer(const std::shared_ptr<Peer>& peer);
    void EndSession(const std::shared_ptr<Session>& session);
    void Sweep();
    void GiveMemoryBack(const Connection& connection);
    void Announce(std::uint16_t number, const Bytes& message, const LocalOffer* offer);
    void SendAnnouncementsLocked();

    Registry& registry;
    Pools& pools;
    const std::string directory;
    const std::uint32_t self;
    const std::string socketPath;
    // The transport's thread: accepting, connecting, reading the connections this process
    // opened, deadlines, and announcements.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::local::stream_protocol::acceptor acceptor;
    // Accepting again after a failure: at the descriptor limit the listening socket stays
    // readable, and trying again at once would spin.
    asio::steady_timer acceptRetry{io};
    bool acceptFailing{false};
    std::optional<std::chrono::steady_clock::time_point> limitLogged;
    // Looks for connections that are late with their hello or a message.
    asio::steady_timer sweep{io};
    // Connections tried again later, on the transport's thread alone.
    std::set<std::shared_ptr<asio::steady_timer>> connectRetries;
    // Peers whose connections ended for a fault lately, on the transport's thread alone.
    struct Faults {
        int count{0};
        std::chrono::steady_clock::time_point last;
    };
    std::map<std::uint32_t, Faults> faults;
    // On the transport's thread alone.
    LineLimit dropLines{kDropLines, kDropLinePeriod};
    std::unique_ptr<InstanceClaims> claims;
    // What connections that went held, since memory was last given back.
    std::size_t released{0};
    std::thread thread;

    std::mutex mutex;
    // By process identifier: the peers this process opened a connection to, or is opening one.
    std::map<std::uint32_t, std::shared_ptr<Peer>> peers;
    // The peers' connections to this process that have said hello: they get the announcements.
    std::set<std::shared_ptr<Session>> sessions;
    std::set<std::shared_ptr<Connection>> connections;
    std::map<std::uint16_t, LocalOffer> localOffers;
    std::uint64_t nextSequence{0};
    // Offers and withdrawals not yet sent to the peers in `sessions`, in the order they happened.
    Bytes announcements;
    bool announcing{false};
    // No connection is taken on any more.
    bool stopping{false};
};

// The socket listens before it gets its name, so that no process connecting to it is refused
// and takes it for the socket of a process that is gone.
bool Transport::Impl::Listen() {
    const std::string listening = socketPath + ".new";
    ::unlink(listening.c_str());
    boost::system::error_code error;
    acceptor.open(asio::local::stream_protocol{}, error);
    if (!error) {
        acceptor.bind(asio::local::stream_protocol::endpoint{listening}, error);
    }
    if (!error) {
        ::chmod(listening.c_str(), 0600);
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (!error && ::rename(listening.c_str(), socketPath.c_str()) != 0) {
        error.assign(errno, boost::system::system_category());
    }
    if (error) {
        ::unlink(listening.c_str());
        Incident(ara::log::LogLevel::kError, "cannot listen",
                 {{"socket", socketPath}, {"reason", error.message()}});
        return false;
    }
    return true;
}

// Connecting to the other runtimes happens on the transport's thread: the process that starts does
// not wait for its peers, however many there are or however slow they are to accept.
void Transport::Impl::Begin() {
    asio::post(io, [this] {
        Accept();
        Sweep();
        ConnectToRunning();
    });
    thread = std::thread{[this] { io.run(); }};
}

// Connects to every runtime that listens in the directory.
void Transport::Impl::ConnectToRunning() {
    for (const auto& path : SocketsIn(directory)) {
        const auto name = path.substr(directory.size() + 1);
        char* end = nullptr;
        const unsigned long pid = std::strtoul(name.c_str(), &end, 10);
        if (end != name.c_str() && std::string{end} == ".sock" && pid != self &&
            pid <= 0xFFFFFFFFUL) {
            ConnectTo(static_cast<std::uint32_t>(pid));
        }
    }
}

// Opens the connection to a peer, unless this process has one or is opening it. A local socket
// connects at once or not at all: a peer whose queue of waiting connections is full is tried again
// a little later, for a while; the socket of a process that is gone is removed.
void Transport::Impl::ConnectTo(std::uint32_t pid) {
    {
        std::lock_guard<std::mutex> lock{mutex};
        auto& peer = peers[pid];
        if (peer) {
            return;
        }
        peer = std::make_shared<Peer>(pid);
    }
    TryToConnect(pid, 1);
}

void Transport::Impl::TryToConnect(std::uint32_t pid, int attempt) {
    const std::string path = SocketName(directory, pid);
    Socket socket{io};
    const int error = ConnectNow(socket, path);
    if (error == 0) {
        Adopt(std::move(socket), Role::kOpened, pid);
        return;
    }
    if (error == EAGAIN && attempt < kConnectAttempts) {
        ConnectLater(kConnectRetry, [this, pid, attempt] { TryToConnect(pid, attempt + 1); });
        return;
    }
    if (error == ECONNREFUSED || error == ENOENT) {
        // The process is gone.
        faults.erase(pid);
    }
    if (error == ECONNREFUSED) {
        RemoveStaleSocket(path);
    } else if (error == EAGAIN) {
        Incident(
            ara::log::LogLevel::kWarn, "peer unreachable",
            {{"pid", std::to_string(pid)}, {"reason", "it takes no connection"}, {"socket", path}});
    }
    std::lock_guard<std::mutex> lock{mutex};
    const auto found = peers.find(pid);
    if (found != peers.end() && !found->second->TheConnection()) {
        peers.erase(found);
    }
}

void Transport::Impl::Accept() {
    if (Stopping()) {
        return;
    }
    if (NearDescriptorLimit()) {
        AcceptLater(true, "the descriptors left are kept for the rest of the process");
        return;
    }
    // Accepted on the transport's thread, which reads each connection until its hello.
    acceptor.async_accept(
        io.get_executor(), [this](const boost::system::error_code& error, Socket socket) {
            if (error == asio::error::operation_aborted) {
                return;
            }
            if (error) {
                AcceptLater(error == asio::error::no_descriptors || error.value() == ENFILE,
                            error.message());
                return;
            }
            if (acceptFailing) {
                acceptFailing = false;
                Incident(ara::log::LogLevel::kInfo, "accepting again", {{"socket", socketPath}});
            }
            Adopt(std::move(socket), Role::kAccepted, 0);
            Accept();
        });
}

// Connections never take the last descriptors of the process: what else it does (files,
// logging, connections to peers) needs some too.
bool Transport::Impl::NearDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return false;
    }
    std::lock_guard<std::mutex> lock{mutex};
    return connections.size() + kDescriptorReserve >= limit.rlim_cur;
}

// The connections wait in the socket's backlog meanwhile. The line is written once, and again
// only after a long quiet time, so that a process kept at its limit does not flood the log.
void Transport::Impl::AcceptLater(bool limit, const std::string& reason) {
    if (Stopping()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!acceptFailing && (!limitLogged || now - *limitLogged >= kAcceptLogQuiet)) {
        limitLogged = now;
        Incident(ara::log::LogLevel::kWarn, limit ? "descriptor limit reached" : "cannot accept",
                 {{"socket", socketPath},
                  {"reason", reason},
                  {"retry", "connections wait until accepting works again"}});
    }
    acceptFailing = true;
    acceptRetry.expires_after(kAcceptRetry);
    acceptRetry.async_wait([this](const boost::system::error_code& cancelled) {
        if (!cancelled) {
            Accept();
        }
    });
}

// Only the owner's user may connect; the process at the other end is known by the socket's
// credentials, never by what it says.
void Transport::Impl::Adopt(Socket socket, Role role, std::uint32_t expectedPid) {
    const auto credentials = CredentialsOf(socket.native_handle());
    std::string refusal;
    if (!credentials.known || credentials.uid != ::geteuid()) {
        DropLine("peer refused", {{"reason", "another user"},
                                  {"uid", std::to_string(static_cast<uid_t>(credentials.uid))}});
        refusal = "another user";
    } else if (role == Role::kOpened &&
               static_cast<std::uint32_t>(credentials.pid) != expectedPid) {
        DropLine("peer refused", {{"reason", "the socket of a process is held by another one"},
                                  {"socket", SocketName(directory, expectedPid)},
                                  {"pid", std::to_string(credentials.pid)}});
        refusal = "another process";
    }
    if (!refusal.empty()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        if (role == Role::kOpened) {
            std::lock_guard<std::mutex> lock{mutex};
            peers.erase(expectedPid);
        }
        return;
    }
    auto connection =
        std::make_shared<Connection>(weak_from_this(), std::move(socket), role, credentials,
                                     role == Role::kAccepted ? &pools.server : nullptr);
    {
        std::lock_guard<std::mutex> lock{mutex};
        if (stopping) {
            // Stop closes the connections there are: this one goes with its socket now.
            return;
        }
        connections.insert(connection);
        if (role == Role::kOpened) {
            auto& peer = peers[expectedPid];
            if (!peer) {
                peer = std::make_shared<Peer>(expectedPid);
            }
            peer->SetConnection(connection);
            connection->SetPeer(peer);
        }
    }
    connection->Send(control::Encode(control::Hello{self}));
    connection->StartReading();
}

void Transport::Impl::OnMessage(const std::shared_ptr<Connection>& connection,
                                const std::uint8_t* data, std::size_t size, HereRequest& here) {
    MessageHeader header;
    try {
        header = someip::DecodeHeader(data, size);
    } catch (const std::exception& error) {
        connection->Close(std::string{"malformed message: "} + error.what());
        return;
    }
    if (header.service_id == kControlService) {
        control::Message message;
        try {
            message = control::Decode(header.method_id, data + someip::kHeaderSize,
                                      size - someip::kHeaderSize);
        } catch (const std::invalid_argument& error) {
            connection->Close(error.what());
            return;
        } catch (const std::exception& error) {
            connection->Close(std::string{"malformed control message: "} + error.what());
            return;
        }
        OnControl(connection, message);
        return;
    }
    if (!connection->HelloSeen()) {
        connection->Close("a message before the peer said who it is");
        return;
    }
    if (connection->TheRole() == Role::kAccepted) {
        if (header.message_type == MessageType::kRequest) {
            OnRequest(connection, header, data, size, here);
        }
        // Nothing else is for this side: it sends no requests on this connection.
        return;
    }
    if (header.message_type == MessageType::kRequest) {
        connection->Close("a request on a connection this process opened");
        return;
    }
    if (const auto peer = connection->ThePeer()) {
        if (const auto client = peer->LocalClient(header.client_id)) {
            client->OnMessage(data, size);
        }
    }
}

// A request read on the server pool runs on the thread that read it; the one before it, if any,
// goes to the pool.
void Transport::Impl::OnRequest(const std::shared_ptr<Connection>& connection,
                                const MessageHeader& header, const std::uint8_t* data,
                                std::size_t size, HereRequest& here) {
    const auto session = connection->TheSession();
    if (!session) {
        return;
    }
    auto from = session->Client(header.client_id);
    auto port = FindServerPort(header.service_id);
    if (!port) {
        // No such instance here (any more): the caller must not wait.
        MessageHeader reply = header;
        reply.message_type = MessageType::kError;
        reply.return_code = someip::reply_code::kServiceNotAvailable;
        connection->Send(someip::EncodeMessage(reply, {}));
        return;
    }
    if (here.port) {
        here.port->HandleRequest(here.data, here.size, here.from);
    }
    here.port = std::move(port);
    here.from = std::move(from);
    here.data = data;
    here.size = size;
}

void Transport::Impl::OnControl(const std::shared_ptr<Connection>& connection,
                                const control::Message& message) {
    if (const auto* hello = std::get_if<control::Hello>(&message)) {
        OnHello(connection, hello->pid);
        return;
    }
    if (!connection->HelloSeen()) {
        connection->Close("a message before the peer said who it is");
        return;
    }
    const bool opened = connection->TheRole() == Role::kOpened;
    if (const auto* offer = std::get_if<control::Offer>(&message)) {
        if (!opened) {
            connection->Close("an offer on a connection the peer opened");
            return;
        }
        OnOffer(connection, *offer);
    } else if (const auto* stop = std::get_if<control::StopOffer>(&message)) {
        if (!opened) {
            connection->Close("a withdrawal on a connection the peer opened");
            return;
        }
        OnStopOffer(connection, stop->number);
    } else if (const auto* change = std::get_if<control::Subscription>(&message)) {
        if (opened) {
            connection->Close("a subscription on a connection this process opened");
            return;
        }
        OnSubscription(connection, *change);
    } else if (const auto* done = std::get_if<control::Subscribed>(&message)) {
        if (!opened) {
            connection->Close("an acknowledged subscription on a connection the peer opened");
            return;
        }
        const auto peer = connection->ThePeer();
        if (const auto client = peer ? peer->LocalClient(done->clientId) : nullptr) {
            client->OnSubscribed(done->number, done->eventId);
        }
    }
}

// The process at the other end is the one the socket's credentials name; a hello that names
// another cannot take that process's place.
void Transport::Impl::OnHello(const std::shared_ptr<Connection>& connection, std::uint32_t pid) {
    if (connection->HelloSeen()) {
        connection->Close("a second hello");
        return;
    }
    const auto actual = static_cast<std::uint32_t>(connection->Credentials().pid);
    if (pid != actual) {
        connection->Close("a hello claiming process " + std::to_string(pid) + " from process " +
                          std::to_string(actual));
        return;
    }
    if (pid == self) {
        connection->Close("a connection to itself");
        return;
    }
    connection->SaidHello();
    if (connection->TheRole() == Role::kOpened) {
        // The peer announces its offers on this connection now.
        return;
    }
    auto session = std::make_shared<Session>(connection, pid);
    connection->SetSession(session);
    {
        // Offers go out under the lock, so that no withdrawal can overtake them. What the other
        // peers still have to learn goes out first: the new one learns it with the offers.
        std::lock_guard<std::mutex> lock{mutex};
        SendAnnouncementsLocked();
        sessions.insert(session);
        std::vector<std::pair<std::uint16_t, const LocalOffer*>> inOrder;
        for (const auto& offer : localOffers) {
            inOrder.emplace_back(offer.first, &offer.second);
        }
        std::sort(inOrder.begin(), inOrder.end(), [](const auto& a, const auto& b) {
            return a.second->sequence < b.second->sequence;
        });
        Bytes all;
        for (const auto& offer : inOrder) {
            const auto message = OfferMessage(offer.first, *offer.second);
            all.insert(all.end(), message.begin(), message.end());
        }
        if (!all.empty()) {
            connection->Send(all);
        }
    }
    // The peer's own offers come over a connection of this process to it.
    asio::post(io, [this, pid] { ConnectTo(pid); });
}

void Transport::Impl::OnOffer(const std::shared_ptr<Connection>& connection,
                              const control::Offer& offer) {
    const auto peer = connection->ThePeer();
    if (!peer) {
        return;
    }
    if (const auto previous = peer->TakeOffer(offer.number)) {
        previous->Lost();
        registry.Remove(previous->Service(), previous);
    }
    auto endpoint = peer->AddOffer(offer.number, offer.service);
    if (!endpoint) {
        connection->Close("more than " + std::to_string(kMaxOffersPerPeer) + " offers");
        return;
    }
    registry.Add(offer.service, Offer{offer.instance, std::move(endpoint)});
    Trace("remote offer", {{"service", offer.service},
                           {"instance", offer.instance},
                           {"pid", std::to_string(peer->Pid())}});
}

void Transport::Impl::OnStopOffer(const std::shared_ptr<Connection>& connection,
                                  std::uint16_t number) {
    const auto peer = connection->ThePeer();
    if (!peer) {
        return;
    }
    if (const auto endpoint = peer->TakeOffer(number)) {
        endpoint->Lost();
        registry.Remove(endpoint->Service(), endpoint);
        Trace("remote withdrawal",
              {{"service", endpoint->Service()}, {"pid", std::to_string(peer->Pid())}});
    }
}

void Transport::Impl::OnSubscription(const std::shared_ptr<Connection>& connection,
                                     const control::Subscription& change) {
    const auto session = connection->TheSession();
    const auto port = FindServerPort(change.number);
    if (!session || !port) {
        return;
    }
    if (!change.subscribe) {
        session->RemoveSubscription(change.number, change.eventId, change.clientId);
        port->RemoveSubscriber(change.eventId, *session->Client(change.clientId));
        return;
    }
    if (!session->AddSubscription(change.number, change.eventId, change.clientId)) {
        connection->Close("more than " + std::to_string(kMaxSubscriptionsPerConnection) +
                          " subscriptions");
        return;
    }
    port->AddSubscriber(change.eventId, session->Client(change.clientId));
}

// A connection that ended for a fault of its peer is a warning, with the fault; a peer that went
// as peers go is worth an information.
void Transport::Impl::OnClosed(const std::shared_ptr<Connection>& connection,
                               const std::string& reason, Ending ending) {
    std::shared_ptr<Peer> lost;
    const auto session = connection->TheSession();
    {
        std::lock_guard<std::mutex> lock{mutex};
        connections.erase(connection);
        if (session) {
            sessions.erase(session);
        }
        const auto peer = connection->ThePeer();
        if (peer && peer->TheConnection() == connection) {
            peer->SetConnection(nullptr);
            const auto found = peers.find(peer->Pid());
            if (found != peers.end() && found->second == peer) {
                peers.erase(found);
            }
            lost = peer;
        }
    }
    // A peer whose connection to it ended for a fault may still listen: once it behaves, its
    // instances come back. Only the calls that were pending fail.
    const bool again = lost && ending == Ending::kFault && !Stopping();
    if (ending == Ending::kFault) {
        const auto delay = again ? NextReconnectDelay(lost->Pid()) : std::chrono::milliseconds{};
        if (again) {
            DropLine("connection closed",
                     {{"pid", PidText(*connection)},
                      {"reason", reason},
                      {"retry", "connecting again in " + std::to_string(delay.count()) + " ms"}});
            ConnectLater(delay, [this, pid = lost->Pid()] { ConnectTo(pid); });
        } else {
            DropLine("connection closed", {{"pid", PidText(*connection)}, {"reason", reason}});
        }
    } else if (lost) {
        Incident(ara::log::LogLevel::kInfo, "peer gone",
                 {{"pid", std::to_string(lost->Pid())}, {"reason", reason}});
    }
    if (lost) {
        LosePeer(lost);
    }
    if (session) {
        EndSession(session);
    }
    GiveMemoryBack(*connection);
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

// The subscriptions of a connection that ended go with it.
void Transport::Impl::EndSession(const std::shared_ptr<Session>& session) {
    for (const auto& subscription : session->End()) {
        if (const auto port = FindServerPort(subscription.number)) {
            port->RemoveSubscriber(subscription.eventId, *subscription.client);
        }
    }
}

// Not again once the transport stops: a sweep that was due as the stop cancelled the timer would
// otherwise keep the transport's thread, and the stop, waiting for ever.
void Transport::Impl::Sweep() {
    if (Stopping()) {
        return;
    }
    sweep.expires_after(kSweepPeriod);
    sweep.async_wait([this](const boost::system::error_code& cancelled) {
        if (cancelled) {
            return;
        }
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard<std::mutex> lock{mutex};
            open.assign(connections.begin(), connections.end());
        }
        const auto now = Connection::Clock::now();
        SayLinesLeftOut(dropLines.Due(now));
        for (const auto& connection : open) {
            const auto late = connection->Overdue(now);
            if (!late.empty()) {
                connection->Close(late);
            }
        }
        Sweep();
    });
}

std::chrono::milliseconds Transport::Impl::NextReconnectDelay(std::uint32_t pid) {
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = faults.begin(); entry != faults.end();) {
        entry =
            now - entry->second.last > kFaultsRemembered ? faults.erase(entry) : std::next(entry);
    }
    auto& fault = faults[pid];
    auto delay = kReconnectFirst;
    for (int doubled = 0; doubled < fault.count && delay < kReconnectLongest; ++doubled) {
        delay *= 2;
    }
    ++fault.count;
    fault.last = now;
    return std::min(delay, kReconnectLongest);
}

// Not once the transport stops: the stop cancels the timers there are, and one made after that
// would hold up its end. A connection attempt can still come after the stop's cancel, queued on
// this thread behind it (a hello that was read just before); it arms no timer.
void Transport::Impl::ConnectLater(std::chrono::milliseconds delay, std::function<void()> attempt) {
    if (Stopping()) {
        return;
    }
    auto retry = std::make_shared<asio::steady_timer>(io, delay);
    connectRetries.insert(retry);
    retry->async_wait(
        [this, retry, attempt = std::move(attempt)](const boost::system::error_code& cancelled) {
            connectRetries.erase(retry);
            if (!cancelled && !Stopping()) {
                attempt();
            }
        });
}

void Transport::Impl::DropLine(const char* event, IncidentFields fields) {
    std::size_t leftOut = 0;
    const bool write = dropLines.Allow(std::chrono::steady_clock::now(), leftOut);
    SayLinesLeftOut(leftOut);
    if (write) {
        Incident(ara::log::LogLevel::kWarn, event, fields);
    }
}

void Transport::Impl::SayLinesLeftOut(std::size_t leftOut) {
    if (leftOut > 0) {
        Incident(ara::log::LogLevel::kWarn, "connection lines left out",
                 {{"count", std::to_string(leftOut)},
                  {"reason", "at most " + std::to_string(kDropLines) +
                                 " lines about dropped or refused connections in " +
                                 std::to_string(kDropLinePeriod.count()) + " s"}});
    }
}

// The allocator keeps freed memory for later; once connections that held much have gone, it
// is handed back to the system.
void Transport::Impl::GiveMemoryBack(const Connection& connection) {
    released += connection.PeakHeld() + kConnectionCost;
    if (released >= kReleaseToTrim) {
        released = 0;
        ::malloc_trim(0);
    }
}

void Transport::Impl::Stop() {
    {
        // The peers learn of withdrawals in their order before the connections end.
        std::lock_guard<std::mutex> lock{mutex};
        stopping = true;
        SendAnnouncementsLocked();
    }
    asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        acceptRetry.cancel();
        sweep.cancel();
        for (const auto& retry : connectRetries) {
            retry->cancel();
        }
    });
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lock{mutex};
        open.assign(connections.begin(), connections.end());
    }
    for (const auto& connection : open) {
        connection->Close("the runtime stops", Ending::kNormal);
    }
    work.reset();
    if (thread.joinable()) {
        thread.join();
    }
    ::unlink(socketPath.c_str());
    std::vector<std::shared_ptr<Peer>> remaining;
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard<std::mutex> lock{mutex};
        for (auto& entry : peers) {
            remaining.push_back(entry.second);
        }
        ended.assign(sessions.begin(), sessions.end());
        peers.clear();
        sessions.clear();
        connections.clear();
    }
    for (const auto& peer : remaining) {
        LosePeer(peer);
    }
    for (const auto& session : ended) {
        EndSession(session);
    }
}

// Offers and withdrawals go out on the transport's thread, those that happened together in one
// message to each peer, so that a process offering many instances to many peers does not wait
// for it. Every peer sees them in the order they happened, also one that is just saying hello.
void Transport::Impl::Announce(std::uint16_t number, const Bytes& message,
                               const LocalOffer* offer) {
    std::lock_guard<std::mutex> lock{mutex};
    if (offer != nullptr) {
        auto stored = *offer;
        stored.sequence = nextSequence++;
        localOffers[number] = std::move(stored);
    } else {
        localOffers.erase(number);
    }
    if (sessions.empty()) {
        // A peer that says hello later learns the offers there are then.
        return;
    }
    announcements.insert(announcements.end(), message.begin(), message.end());
    if (!announcing) {
        announcing = true;
        asio::post(io, [this] {
            std::lock_guard<std::mutex> later{mutex};
            SendAnnouncementsLocked();
        });
    }
}

void Transport::Impl::SendAnnouncementsLocked() {
    announcing = false;
    if (announcements.empty()) {
        return;
    }
    for (const auto& session : sessions) {
        session->TheConnection()->Send(announcements);
    }
    announcements.clear();
    announcements.shrink_to_fit();
}

// Without a usable runtime directory the process keeps its services to itself and runs on.
std::unique_ptr<Transport> Transport::Start(Registry& registry, Pools& pools) {
    const std::string directory = DirectoryFromSetting();
    if (directory == "off") {
        return nullptr;
    }
    if (directory.size() + std::strlen(kLongestSocketName) >= sizeof(sockaddr_un::sun_path)) {
        Incident(ara::log::LogLevel::kError, "runtime directory unusable",
                 {{"setting", kDirectorySetting},
                  {"directory", directory},
                  {"reason", "too long a path for the sockets in it"}});
        return nullptr;
    }
    if (!PrepareDirectory(directory)) {
        return nullptr;
    }
    auto impl = std::make_shared<Impl>(registry, pools, directory);
    if (!impl->Listen()) {
        return nullptr;
    }
    impl->claims = std::make_unique<InstanceClaims>(directory);
    impl->Begin();
    return std::unique_ptr<Transport>{new Transport(std::move(impl))};
}

Transport::Transport(std::shared_ptr<Impl> impl) : m_impl{std::move(impl)} {}

Transport::~Transport() {
    m_impl->Stop();
}

const std::string& Transport::Directory() const noexcept {
    return m_impl->directory;
}

void Transport::Announce(std::uint16_t number, const std::string& service,
                         const std::string& instance, std::uint32_t descriptionWord) {
    const LocalOffer offer{service, instance, descriptionWord, 0};
    m_impl->Announce(number, OfferMessage(number, offer), &offer);
}

void Transport::Withdraw(std::uint16_t number) {
    m_impl->Announce(number, control::Encode(control::StopOffer{number}), nullptr);
}

long Transport::Claim(const std::string& service, const std::string& instance) {
    return m_impl->claims->Claim(service, instance);
}

void Transport::Release(const std::string& service, const std::string& instance) {
    m_impl->claims->Release(service, instance);
}

}  // namespace px::com::binding::internal

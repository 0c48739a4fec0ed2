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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "connection.h"
#include "control.h"
#include "internal.h"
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
// The longest name of a socket in the runtime directory: that of the largest process identifier.
constexpr const char* kLongestSocketName = "/4294967295.sock";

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

}  // namespace

struct Transport::Impl : ConnectionOwner {
    Impl(Registry& registryRef, std::string directoryPath)
        : registry{registryRef},
          directory{std::move(directoryPath)},
          socketPath{directory + "/" + std::to_string(::getpid()) + ".sock"},
          acceptor{io} {}

    bool Listen();
    void ConnectToRunning();
    void Accept();
    void AcceptLater(bool limit, const std::string& reason);
    bool NearDescriptorLimit();
    void Adopt(Socket socket, bool initiated);
    void OnMessage(const std::shared_ptr<Connection>& connection, const std::uint8_t* data,
                   std::size_t size) override;
    void OnControl(const std::shared_ptr<Connection>& connection, const control::Message& message);
    void OnHello(const std::shared_ptr<Connection>& connection, std::uint32_t pid);
    void OnClosed(const std::shared_ptr<Connection>& connection, const std::string& reason,
                  Ending ending) override;
    void Sweep();
    void GiveMemoryBack(const Connection& connection);
    void LosePeer(const std::shared_ptr<Peer>& peer);
    void Stop();

    Registry& registry;
    const std::string directory;
    const std::string socketPath;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::local::stream_protocol::acceptor acceptor;
    // Accepting again after a failure: at the descriptor limit the listening socket stays
    // readable, and trying again at once would spin.
    asio::steady_timer acceptRetry{io};
    bool acceptFailing{false};
    std::optional<std::chrono::steady_clock::time_point> limitLogged;
    // Looks for connections that are late with their hello or a message.
    asio::steady_timer sweep{io};
    // What connections that went held, since memory was last given back.
    std::size_t released{0};
    std::thread thread;

    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<Peer>> peers;
    std::set<std::shared_ptr<Connection>> connections;
    std::map<std::uint16_t, LocalOffer> localOffers;
    std::uint64_t nextSequence{0};
};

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
    for (const auto& path : SocketsIn(directory)) {
        if (path == socketPath) {
            continue;
        }
        Socket socket{io};
        boost::system::error_code error;
        socket.connect(asio::local::stream_protocol::endpoint{path}, error);
        if (error == asio::error::connection_refused || error == asio::error::not_found) {
            RemoveStaleSocket(path);
            continue;
        }
        if (error) {
            continue;
        }
        Adopt(std::move(socket), true);
    }
}

void Transport::Impl::Accept() {
    if (NearDescriptorLimit()) {
        AcceptLater(true, "the descriptors left are kept for the rest of the process");
        return;
    }
    acceptor.async_accept([this](const boost::system::error_code& error, Socket socket) {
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
        Adopt(std::move(socket), false);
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

void Transport::Impl::Adopt(Socket socket, bool initiated) {
    const auto credentials = CredentialsOf(socket.native_handle());
    if (!credentials.known || credentials.uid != ::geteuid()) {
        Incident(ara::log::LogLevel::kWarn, "peer refused",
                 {{"reason", "another user"},
                  {"uid", std::to_string(static_cast<uid_t>(credentials.uid))}});
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto connection =
        std::make_shared<Connection>(*this, io, std::move(socket), initiated, credentials);
    {
        std::lock_guard<std::mutex> lock{mutex};
        connections.insert(connection);
    }
    connection->Send(control::Encode(control::Hello{static_cast<std::uint32_t>(::getpid())}));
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
                                const control::Message& message) {
    if (const auto* hello = std::get_if<control::Hello>(&message)) {
        OnHello(connection, hello->pid);
        return;
    }
    const auto peer = connection->ThePeer();
    if (!peer || peer->TheConnection() != connection) {
        // Before the hello, or on a connection that lost to another one: not for us.
        return;
    }
    if (const auto* offer = std::get_if<control::Offer>(&message)) {
        if (const auto previous = peer->TakeOffer(offer->number)) {
            previous->Lost();
            registry.Remove(previous->Service(), previous);
        }
        auto endpoint = peer->AddOffer(offer->number, offer->service);
        if (!endpoint) {
            connection->Close("more than " + std::to_string(kMaxOffersPerPeer) + " offers");
            return;
        }
        registry.Add(offer->service, Offer{offer->instance, std::move(endpoint)});
        Trace("remote offer", {{"service", offer->service},
                               {"instance", offer->instance},
                               {"pid", std::to_string(peer->Pid())}});
    } else if (const auto* stop = std::get_if<control::StopOffer>(&message)) {
        if (const auto endpoint = peer->TakeOffer(stop->number)) {
            endpoint->Lost();
            registry.Remove(endpoint->Service(), endpoint);
            Trace("remote withdrawal",
                  {{"service", endpoint->Service()}, {"pid", std::to_string(peer->Pid())}});
        }
    } else if (const auto* change = std::get_if<control::Subscription>(&message)) {
        const auto port = FindServerPort(change->number);
        if (!port) {
            return;
        }
        if (!change->subscribe) {
            peer->RemoveSubscription(change->number, change->eventId, change->clientId);
            port->RemoveSubscriber(change->eventId, *peer->Client(change->clientId));
        } else if (peer->AddSubscription(change->number, change->eventId, change->clientId)) {
            port->AddSubscriber(change->eventId, peer->Client(change->clientId));
        } else {
            connection->Close("more than " + std::to_string(kMaxSubscriptionsPerConnection) +
                              " subscriptions");
        }
    }
}

// Two runtimes that found each other at the same moment hold two connections; both keep the one
// that the lower process identifier opened. The process at the other end is the one the socket's
// credentials name: a hello that names another cannot take that process's place.
void Transport::Impl::OnHello(const std::shared_ptr<Connection>& connection, std::uint32_t pid) {
    if (connection->ThePeer()) {
        connection->Close("a second hello");
        return;
    }
    const auto actual = static_cast<std::uint32_t>(connection->Credentials().pid);
    if (pid != actual) {
        connection->Close("a hello claiming process " + std::to_string(pid) + " from process " +
                          std::to_string(actual));
        return;
    }
    connection->SaidHello();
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
        loser->Close("another connection to the same peer is kept", Ending::kNormal);
    }
}

// A connection that ended for a fault of its peer is a warning, with the fault; a peer that went
// as peers go is worth an information.
void Transport::Impl::OnClosed(const std::shared_ptr<Connection>& connection,
                               const std::string& reason, Ending ending) {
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
    if (ending == Ending::kFault) {
        Incident(ara::log::LogLevel::kWarn, "connection closed",
                 {{"pid", std::to_string(connection->Credentials().pid)}, {"reason", reason}});
    } else if (lost) {
        Incident(ara::log::LogLevel::kInfo, "peer gone",
                 {{"pid", std::to_string(lost->Pid())}, {"reason", reason}});
    }
    if (lost) {
        LosePeer(lost);
    }
    GiveMemoryBack(*connection);
}

void Transport::Impl::Sweep() {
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
        for (const auto& connection : open) {
            const auto late = connection->Overdue(now);
            if (!late.empty()) {
                connection->Close(late);
            }
        }
        Sweep();
    });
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

// Every instance of a peer that is gone is withdrawn, and the calls pending on it fail. An
// instance is unreachable before any search hears that it is gone, so that a caller who learnt of
// the withdrawal is refused at once.
void Transport::Impl::LosePeer(const std::shared_ptr<Peer>& peer) {
    // The peer's subscriptions to this process's instances go with it.
    for (const auto& subscription : peer->TakeSubscriptions()) {
        if (const auto port = FindServerPort(subscription.number)) {
            port->RemoveSubscriber(subscription.eventId, *subscription.client);
        }
    }
    for (const auto& endpoint : peer->TakeAllOffers()) {
        endpoint->Lost();
        registry.Remove(endpoint->Service(), endpoint);
    }
}

void Transport::Impl::Stop() {
    asio::post(io, [this] {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        acceptRetry.cancel();
        sweep.cancel();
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

// Without a usable runtime directory the process keeps its services to itself and runs on.
std::unique_ptr<Transport> Transport::Start(Registry& registry) {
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
    auto impl = std::make_unique<Impl>(registry, directory);
    if (!impl->Listen()) {
        return nullptr;
    }
    auto* raw = impl.get();
    impl->Accept();
    impl->Sweep();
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
    const auto message = control::Encode(control::StopOffer{number});
    std::lock_guard<std::mutex> lock{m_impl->mutex};
    m_impl->localOffers.erase(number);
    for (const auto& entry : m_impl->peers) {
        entry.second->Send(message);
    }
}

}  // namespace px::com::binding::internal

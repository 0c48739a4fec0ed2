#include "transport_impl.h"

#include <malloc.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "registry.h"
#include "runtime_directory.h"

namespace px::com::binding::internal {

namespace asio = boost::asio;
using namespace transport;

namespace transport {

Bytes OfferMessage(std::uint16_t number, const LocalOffer& offer) {
    return control::Encode(
        control::Offer{number, offer.descriptionWord, offer.service, offer.instance});
}

std::string SocketName(const std::string& directory, std::uint32_t pid) {
    return directory + "/" + std::to_string(pid) + ".sock";
}

}  // namespace transport

namespace {

constexpr std::chrono::seconds kSweepPeriod{1};
// What a connection costs beyond the bytes it holds, and what connections that went must have
// held together before memory is handed back to the system.
constexpr std::size_t kConnectionCost = 2048;
constexpr std::size_t kReleaseToTrim = 16U << 20U;
// The longest name of a socket in the runtime directory: the largest process identifier, and the
// name a socket has before it listens.
constexpr const char* kLongestSocketName = "/4294967295.sock.new";

std::string PidText(const Connection& connection) {
    return connection.Credentials().known ? std::to_string(connection.Credentials().pid)
                                          : std::string{"unknown"};
}

}  // namespace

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
    // What the replies' thread defers still reaches the transport's thread.
    replies.Join();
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

testing::HeldClients Transport::HeldClients() const {
    std::vector<std::shared_ptr<Peer>> peers;
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock{m_impl->mutex};
        for (const auto& entry : m_impl->peers) {
            peers.push_back(entry.second);
        }
        sessions.assign(m_impl->sessions.begin(), m_impl->sessions.end());
    }
    testing::HeldClients held;
    for (const auto& peer : peers) {
        held.localClients += peer->LocalClients();
        held.endpointUsers += peer->EndpointUsers();
    }
    for (const auto& session : sessions) {
        held.remoteClients += session->Clients();
    }
    return held;
}

}  // namespace px::com::binding::internal

namespace px::com::binding::testing {

HeldClients CountHeldClients() {
    const auto* transport = internal::TheTransport();
    return transport != nullptr ? transport->HeldClients() : HeldClients{};
}

}  // namespace px::com::binding::testing

// What the transport is made of, shared by the files of its roles: listening and accepting
// (listener.cpp), connecting and connecting again (connector.cpp), who is at the other end of a
// connection (hello.cpp), what a connection brings (dispatch.cpp), reading what comes back over
// the connections this process opened (replies.cpp), and the transport's life, announcements and
// the connections that end (transport.cpp).
//
// Threads: the transport's own thread accepts, connects, reads every connection until its hello,
// runs the deadlines and sends the announcements; the server pool's threads wait for the
// connections of peers that have said hello, each reading what woke it and answering the request
// it read; the replies' thread (replies.h) and callers waiting for a reply read the connections
// this process opened (replies.cpp). `mutex` guards the maps and sets below it; the
// members above it that say so are touched on the transport's thread alone.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "connection.h"
#include "control.h"
#include "instance_claims.h"
#include "internal.h"
#include "line_limit.h"
#include "peers.h"
#include "px/com/someip/message.h"
#include "transport.h"

namespace px::com::binding::internal {

namespace transport {

// Lines about connections dropped or refused: at most this many in each period, the others
// counted in one line.
inline constexpr std::size_t kDropLines = 10;
inline constexpr std::chrono::seconds kDropLinePeriod{5};

struct LocalOffer {
    std::string service;
    std::string instance;
    std::uint32_t descriptionWord;
    // When it was offered: a peer that joins later learns the offers in this order.
    std::uint64_t sequence;
};

Bytes OfferMessage(std::uint16_t number, const LocalOffer& offer);
std::string SocketName(const std::string& directory, std::uint32_t pid);

}  // namespace transport

struct Transport::Impl : ConnectionOwner, std::enable_shared_from_this<Transport::Impl> {
    Impl(Registry& registryRef, Pools& poolsRef, std::string directoryPath)
        : registry{registryRef},
          pools{poolsRef},
          directory{std::move(directoryPath)},
          self{static_cast<std::uint32_t>(::getpid())},
          socketPath{transport::SocketName(directory, self)},
          acceptor{io} {}

    // transport.cpp: life, announcements, connections that end, deadlines.
    void Begin();
    void Stop();
    bool Stopping() {
        std::lock_guard<std::mutex> lock{mutex};
        return stopping;
    }
    void Announce(std::uint16_t number, const Bytes& message, const transport::LocalOffer* offer);
    void SendAnnouncementsLocked();
    void OnClosed(const std::shared_ptr<Connection>& connection, const std::string& reason,
                  Ending ending) override;
    void Defer(std::function<void()> task) override { boost::asio::post(io, std::move(task)); }
    void LosePeer(const std::shared_ptr<Peer>& peer);
    void EndSession(const std::shared_ptr<Session>& session);
    void Sweep();
    void GiveMemoryBack(const Connection& connection);
    // A line about a connection dropped or refused, within the bound on such lines.
    void DropLine(const char* event, IncidentFields fields);
    void SayLinesLeftOut(std::size_t leftOut);

    // listener.cpp
    bool Listen();
    void Accept();
    void AcceptLater(bool limit, const std::string& reason);
    bool NearDescriptorLimit();

    // connector.cpp
    void ConnectToRunning();
    void ConnectTo(std::uint32_t pid);
    void TryToConnect(std::uint32_t pid, int attempt);
    std::chrono::milliseconds NextReconnectDelay(std::uint32_t pid);
    // Runs the attempt after the delay on the transport's thread, unless the transport stops
    // first.
    void ConnectLater(std::chrono::milliseconds delay, std::function<void()> attempt);

    // hello.cpp
    void Adopt(Socket socket, Role role, std::uint32_t expectedPid);
    void OnHello(const std::shared_ptr<Connection>& connection, std::uint32_t pid);

    // dispatch.cpp
    void OnMessage(const std::shared_ptr<Connection>& connection, const std::uint8_t* data,
                   std::size_t size, HereRequest& here) override;
    void OnControl(const std::shared_ptr<Connection>& connection, const control::Message& message);
    void OnOffer(const std::shared_ptr<Connection>& connection, const control::Offer& offer);
    void OnStopOffer(const std::shared_ptr<Connection>& connection, std::uint16_t number);
    void OnSubscription(const std::shared_ptr<Connection>& connection,
                        const control::Subscription& change);
    void OnRequest(const std::shared_ptr<Connection>& connection,
                   const someip::MessageHeader& header, const std::uint8_t* data, std::size_t size,
                   HereRequest& here);

    Registry& registry;
    Pools& pools;
    const std::string directory;
    const std::uint32_t self;
    const std::string socketPath;
    // The transport's thread: accepting, connecting, hellos, deadlines, and announcements.
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    boost::asio::local::stream_protocol::acceptor acceptor;
    // Waits for the bytes of the connections this process opened while no caller waiting for a
    // reply reads them itself.
    Replies replies;
    // Accepting again after a failure: at the descriptor limit the listening socket stays
    // readable, and trying again at once would spin.
    boost::asio::steady_timer acceptRetry{io};
    bool acceptFailing{false};
    std::optional<std::chrono::steady_clock::time_point> limitLogged;
    // Looks for connections that are late with their hello or a message.
    boost::asio::steady_timer sweep{io};
    // Connections tried again later, on the transport's thread alone.
    std::set<std::shared_ptr<boost::asio::steady_timer>> connectRetries;
    // Peers whose connections ended for a fault lately, on the transport's thread alone.
    struct Faults {
        int count{0};
        std::chrono::steady_clock::time_point last;
    };
    std::map<std::uint32_t, Faults> faults;
    // On the transport's thread alone.
    LineLimit dropLines{transport::kDropLines, transport::kDropLinePeriod};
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
    std::map<std::uint16_t, transport::LocalOffer> localOffers;
    std::uint64_t nextSequence{0};
    // Offers and withdrawals not yet sent to the peers in `sessions`, in the order they happened.
    Bytes announcements;
    bool announcing{false};
    // No connection is taken on any more.
    bool stopping{false};
};

}  // namespace px::com::binding::internal

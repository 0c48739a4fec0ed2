// One connection to another runtime: whole messages in, whole messages out, closed once. What a
// connection may hold is bounded: bytes waiting for a peer that does not read, a message that
// does not complete, a peer that never says who it is.
//
// A connection is read on the transport's thread: the connections this process opened, and those
// other processes opened until they have said hello; from then on the server pool reads these and
// answers the requests. So a new peer learns of this process's offers however long every server
// thread is busy, and nothing but a hello is read on the transport's thread for it. All use of
// the descriptor happens under the connection's lock (reads under a lock of their own, which
// closing also takes), so that it is never used after it was closed (and its number given to
// another connection), but for the read that waits for the bytes of a connection this process
// opened: the transport's thread makes that read, and closing the socket cancels it first. A
// connection is registered once with whatever waits for its bytes, so a message costs no new
// registration.
#pragma once

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "frames.h"
#include "px/com/binding/binding.h"
#include "runtime_directory.h"
#include "server_pool.h"

namespace px::com::binding::internal {

class Connection;
class Peer;
class Session;

using Socket = boost::asio::local::stream_protocol::socket;

// Who opened the connection: this process (to reach the other's instances) or the other (to reach
// this process's instances).
enum class Role { kOpened, kAccepted };

// How a connection ended: as connections end, or because the peer broke a rule or a bound.
enum class Ending { kNormal, kFault };

// A request that runs on the thread that read it, once the connection reads on without it.
struct HereRequest {
    std::shared_ptr<ServerPort> port;
    std::shared_ptr<MessageSink> from;
    const std::uint8_t* data{nullptr};
    std::size_t size{0};
    Bytes kept;
};

// Where the last request read from a connection went: the reading thread (one at a time) finds
// the next request of the same caller to the same instance without the process's tables and
// their locks.
struct RequestRoute {
    std::uint16_t service{0};
    std::weak_ptr<ServerPort> port;
    std::uint16_t clientId{0};
    std::shared_ptr<MessageSink> from;
};

// What a connection reports to: the transport.
class ConnectionOwner {
  public:
    virtual ~ConnectionOwner() = default;
    // One whole message, in the order of the connection. A request may be left in `here`; one
    // that was there already must be passed on first.
    virtual void OnMessage(const std::shared_ptr<Connection>& connection, const std::uint8_t* data,
                           std::size_t size, HereRequest& here) = 0;
    // The connection has ended; called once, on the transport's thread.
    virtual void OnClosed(const std::shared_ptr<Connection>& connection, const std::string& reason,
                          Ending ending) = 0;
    // Runs the task on the transport's thread.
    virtual void Defer(std::function<void()> task) = 0;
};

class Connection : public ServerPool::Watcher, public std::enable_shared_from_this<Connection> {
  public:
    using Clock = std::chrono::steady_clock;

    // readsAfterHello: the pool that reads the connection once the peer has said hello; null:
    // the socket's executor reads it throughout.
    Connection(std::weak_ptr<ConnectionOwner> owner, Socket socket, Role role,
               PeerCredentials credentials, ServerPool* readsAfterHello = nullptr);
    ~Connection() override;

    Role TheRole() const noexcept { return m_role; }
    const PeerCredentials& Credentials() const noexcept { return m_credentials; }

    std::shared_ptr<Peer> ThePeer() const;
    void SetPeer(const std::shared_ptr<Peer>& peer);
    std::shared_ptr<Session> TheSession() const;
    void SetSession(const std::shared_ptr<Session>& session);

    void StartReading();
    // Sends one whole message, from any thread, at once when nothing waits before it; false when
    // the connection is closed. A peer that leaves more than kMaxQueuedBytes waiting is
    // disconnected: it does not read.
    bool Send(const std::uint8_t* data, std::size_t size);
    bool Send(const Bytes& message) { return Send(message.data(), message.size()); }
    // Ends the connection once, from any thread; the owner learns of it on the transport's
    // thread.
    void Close(const std::string& reason, Ending ending = Ending::kFault);

    // The peer has said who it is: from the next message on, it may send whole messages.
    void SaidHello() noexcept;
    bool HelloSeen() const noexcept { return m_helloSeen.load(); }
    // Why the connection must end now: no hello, or a message that does not complete, within
    // their time; empty while neither is late. A peer whose bytes wait unread on this side is not
    // late: this side is.
    std::string Overdue(Clock::time_point now);
    // The most this connection has held at once, in bytes.
    std::size_t PeakHeld() const noexcept { return m_peakHeld.load(); }
    // Only for the thread that reads the connection's requests, while it reads.
    RequestRoute& Route() noexcept { return m_route; }

    // On a thread of the server pool, once the connection is registered there: the thread that
    // takes the first event reads, those that come meanwhile tell it to read again; it answers
    // the last request it read, after another thread may read on.
    void OnReadable() override;
    void OnWritable() override;

  private:
    void WaitToRead();
    // The descriptor goes to the server pool, with the write it waits for, if any. The reason
    // when it cannot.
    std::string MoveToPoolLocked();
    int DescriptorLocked() const noexcept;
    // Before the hello: the socket is readable.
    void OnHelloReadable(const boost::system::error_code& error);
    // After it: the first bytes of a read are in `first`, a part of m_firstRead.
    void OnReceived(const boost::system::error_code& error, const std::uint8_t* first,
                    std::size_t received);
    // Reads up to `reads` buffers on, until a request is left in `here`; false once the
    // connection is closed. `drained`: the last read found the socket empty.
    bool ReadOn(ConnectionOwner& owner, int reads, HereRequest& here, bool* drained = nullptr);
    // Waits to read again, then answers the request left in `here`, if any.
    void AnswerHere(HereRequest& here);
    // Splits what arrived into whole messages; false once the connection is closed.
    bool Consume(ConnectionOwner& owner, const std::uint8_t* data, std::size_t size,
                 HereRequest& here);
    bool Enqueue(const std::uint8_t* data, std::size_t size, bool direct);
    void WriteQueued();
    // The reason when the connection cannot wait.
    std::string WaitToWriteLocked();
    void DropSentLocked(std::size_t sent);
    void NoteHeld(std::size_t held) noexcept;
    bool UnreadBytesWaiting();

    const std::weak_ptr<ConnectionOwner> m_owner;
    // Until the connection moves to the pool that reads it after the hello; then m_descriptor,
    // registered with the pool under m_watchKey.
    std::unique_ptr<Socket> m_socket;
    ServerPool* const m_readsAfterHello;
    int m_descriptor{-1};
    std::uint64_t m_watchKey{0};
    // Events of the pool not yet followed by a read: the thread that counts the first reads.
    std::atomic<int> m_readEvents{0};
    const Role m_role;
    const PeerCredentials m_credentials;
    const Clock::time_point m_adopted{Clock::now()};
    mutable std::mutex m_mutex;
    // Held shared by a read of the descriptor, exclusively (with m_mutex) where the descriptor
    // changes or closes: the connection's lock stays free for the replies sent meanwhile.
    mutable std::shared_mutex m_useMutex;
    std::weak_ptr<Peer> m_peer;
    std::weak_ptr<Session> m_session;
    // Changed under both locks, read under either.
    bool m_closed{false};
    bool m_writing{false};
    std::deque<Bytes> m_queue;
    // What the queue holds, each message with what it costs to keep.
    std::size_t m_queued{0};
    // Where a read after the hello puts its first bytes, made at the first such read; touched by
    // the read that waits and then by its handler alone.
    std::unique_ptr<std::uint8_t[]> m_firstRead;
    // The half of m_firstRead the next read fills, under the lock.
    std::size_t m_nextHalf{0};
    // Touched only by the reading thread: one read at a time. Until the hello only a message
    // of the hello's size is taken; later what a message has kept comes out of the budget of
    // the whole process.
    FrameSplitter m_frames;
    RequestRoute m_route;
    std::atomic<bool> m_helloSeen{false};
    // Since when a message has begun without ending; zero while none has.
    std::atomic<Clock::rep> m_partialSince{0};
    std::atomic<std::size_t> m_peakHeld{0};
};

// How long a peer may take to say who it is, and to complete a message it has begun.
inline constexpr std::chrono::seconds kHelloTimeout{5};
inline constexpr std::chrono::seconds kMessageTimeout{5};

}  // namespace px::com::binding::internal

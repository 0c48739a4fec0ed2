// One connection to another runtime: whole messages in, whole messages out, closed once. What a
// connection may hold is bounded: bytes waiting for a peer that does not read, a message that
// does not complete, a peer that never says who it is.
//
// A connection is read on the transport's thread until the peer has said hello. From then on the
// server pool reads the connections other processes opened and answers the requests, so a new
// peer learns of this process's offers however long every server thread is busy, and nothing but
// a hello is read on the transport's thread for it. The connections this process opened are read
// by a caller waiting for a reply, when its call is the only one waiting on the connection, and
// otherwise by the replies' thread; one thread reads a connection at a time, and whoever reads a
// reply hands it over. All use of the descriptor happens under the connection's lock (reads under
// a lock of their own, which closing also takes, after it has shut down the socket to end a read
// that waits), so that it is never used after it was closed (and its number given to another
// connection). A connection is registered once with whatever waits for its bytes, so a message
// costs no new registration.
#pragma once

#include <sys/types.h>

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
#include "replies.h"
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

    // readsAfterHello: whose threads wait for the connection's bytes once the peer has said
    // hello: the server pool for a connection another process opened, the replies' thread for
    // one this process opened.
    // replies: for a connection this process opened, what puts it back into the set of the
    // replies' thread once a caller that took it out has read.
    Connection(std::weak_ptr<ConnectionOwner> owner, Socket socket, Role role,
               PeerCredentials credentials, ServerPool& readsAfterHello,
               Replies* replies = nullptr);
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
    // A request, waiting for its reply until one comes on the connection; `reader`: what lets its
    // caller read the reply itself, once the connection can be read that way.
    bool SendRequest(const Bytes& message, std::shared_ptr<qm::com::WaitHelper>& reader);
    // A reply has come.
    void ReplyCame() noexcept;
    // On the thread of a caller waiting for a reply on a connection this process opened: reads
    // the connection, handing over what comes in order, until `answered` holds; returns at once
    // when another call waits on the connection or another thread reads it (that one hands the
    // reply over), and as soon as the connection ends or `answered` holds without a read.
    void ReadUntil(const std::function<bool()>& answered);
    // Puts a connection that a caller took out of the set of the replies' thread back in; unless
    // `whileRead`, not while a thread reads it (false then).
    bool WatchAgain(bool whileRead);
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
    // A connection this process opened: the thread that has its turn to read reads until the
    // socket is empty and no event came meanwhile; a caller waits for bytes until `answered`
    // holds. `drained`: nothing is known to be left to read.
    void OnRepliesReadable();
    void ReadTurn(ConnectionOwner& owner, const std::function<bool()>* answered, bool drained);
    // One read; false once the connection is closed.
    bool ReadReplies(ConnectionOwner& owner, bool wait, bool& drained);
    // The reason when callers cannot read the descriptor.
    std::string LetCallersReadLocked(int descriptor);
    // A caller reads: its replies need not wake the replies' thread.
    void StopWatching();
    // The reason when the descriptor cannot be watched.
    std::string WatchAgainLocked(bool writing);
    void WaitToRead();
    // The descriptor goes to the server pool, with the write it waits for, if any. The reason
    // when it cannot.
    std::string MoveToPoolLocked();
    int DescriptorLocked() const noexcept;
    // Before the hello: the socket is readable.
    void OnHelloReadable(const boost::system::error_code& error);
    // Reads up to `reads` buffers on, until a request is left in `here`; false once the
    // connection is closed. `drained`: the last read found the socket empty.
    bool ReadOn(ConnectionOwner& owner, int reads, HereRequest& here, bool* drained = nullptr);
    // Waits to read again, then answers the request left in `here`, if any.
    void AnswerHere(HereRequest& here);
    // One read of the descriptor, never once it is closed: the bytes received; 0 once the
    // connection has ended (closed here when the peer closed it or the read failed); -1 when
    // nothing was there or the read was interrupted (`failure` says which).
    ssize_t Receive(std::uint8_t* buffer, std::size_t size, int flags, int& failure);
    // Splits what arrived into whole messages; false once the connection is closed.
    bool Consume(ConnectionOwner& owner, const std::uint8_t* data, std::size_t size,
                 HereRequest& here);
    bool Enqueue(const std::uint8_t* data, std::size_t size, bool direct);
    void WriteQueued();
    // The reason when the connection cannot wait.
    std::string WaitToWriteLocked();
    void DropSentLocked(std::size_t sent);
    void NoteHeld(std::size_t held) noexcept;
    // Whether bytes wait to be read; under the read lock, not the connection's, which a reply
    // being sent meanwhile may hold.
    bool BytesWaiting();

    const std::weak_ptr<ConnectionOwner> m_owner;
    // Until the connection moves to the pool that reads it after the hello; then m_descriptor,
    // registered with the pool under m_watchKey.
    std::unique_ptr<Socket> m_socket;
    ServerPool* const m_readsAfterHello;
    int m_descriptor{-1};
    std::uint64_t m_watchKey{0};
    // Events of the pool not yet followed by a read: the thread that counts the first reads.
    std::atomic<int> m_readEvents{0};
    // A connection this process opened: events and callers not yet followed by a read; the
    // thread that counts the first one reads.
    std::atomic<int> m_replyTurns{0};
    // Requests sent whose replies have not come.
    std::atomic<int> m_callsOut{0};
    // Set once, with m_replyReader, when callers may read the descriptor.
    std::atomic<bool> m_callersRead{false};
    std::shared_ptr<qm::com::WaitHelper> m_replyReader;
    Replies* const m_replies;
    // Out of the set of the replies' thread (m_watchKey 0) since a caller read it; false again
    // once the connection is closed.
    std::atomic<bool> m_unwatched{false};
    // A caller has read since the last tick of the replies' thread.
    std::atomic<bool> m_readByCaller{false};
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
// At most this many buffers in a row from one connection (for a caller, once its reply has come)
// before the others have their turn.
inline constexpr int kReadsInARow = 4;

}  // namespace px::com::binding::internal

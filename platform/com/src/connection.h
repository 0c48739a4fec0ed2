// One connection to another runtime: whole messages in, whole messages out through a write
// queue, closed once. What a connection may hold is bounded: bytes waiting to be sent to a peer
// that does not read, a message that does not complete, a peer that never says who it is.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "frames.h"
#include "px/com/binding/binding.h"
#include "runtime_directory.h"

namespace px::com::binding::internal {

class Connection;
class Peer;

// How a connection ended: as connections end, or because the peer broke a rule or a bound.
enum class Ending { kNormal, kFault };

using Socket = boost::asio::local::stream_protocol::socket;

// What a connection reports to: the transport.
class ConnectionOwner {
  public:
    virtual ~ConnectionOwner() = default;
    // One whole message; called on the transport's thread, one message after the other.
    virtual void OnMessage(const std::shared_ptr<Connection>& connection, const std::uint8_t* data,
                           std::size_t size) = 0;
    // The connection has ended; called once, on the transport's thread.
    virtual void OnClosed(const std::shared_ptr<Connection>& connection, const std::string& reason,
                          Ending ending) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    using Clock = std::chrono::steady_clock;

    Connection(ConnectionOwner& owner, boost::asio::io_context& io, Socket socket, bool initiated,
               PeerCredentials credentials);

    bool Initiated() const noexcept { return m_initiated; }
    const PeerCredentials& Credentials() const noexcept { return m_credentials; }
    std::shared_ptr<Peer> ThePeer() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_peer.lock();
    }
    void SetPeer(const std::shared_ptr<Peer>& peer) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_peer = peer;
    }

    void StartReading();
    // Sends one whole message, from any thread; false when the connection is closed. A peer that
    // leaves more than kMaxQueuedBytes waiting is disconnected: it does not read.
    bool Send(const Bytes& message);
    // Ends the connection once, from any thread; the owner learns of it on the transport's
    // thread.
    void Close(const std::string& reason, Ending ending = Ending::kFault);

    // The peer has said who it is.
    void SaidHello() noexcept { m_helloSeen.store(true); }
    // Why the connection must end now: no hello, or a message that does not complete, within
    // their time; empty while neither is late. A peer whose bytes wait unread on this side is not
    // late: this side is.
    std::string Overdue(Clock::time_point now);
    // The most this connection has held at once, in bytes.
    std::size_t PeakHeld() const noexcept { return m_peakHeld.load(); }

  private:
    void WaitToRead();
    void OnReadable(const boost::system::error_code& error);
    // Splits what arrived into whole messages; false once the connection is closed.
    bool Consume(const std::uint8_t* data, std::size_t size);
    void WriteQueued();
    void DropSentLocked(std::size_t sent);
    void NoteHeld(std::size_t held) noexcept;
    bool UnreadBytesWaiting();

    ConnectionOwner& m_owner;
    boost::asio::io_context& m_io;
    Socket m_socket;
    const bool m_initiated;
    const PeerCredentials m_credentials;
    const Clock::time_point m_adopted{Clock::now()};
    mutable std::mutex m_mutex;
    std::weak_ptr<Peer> m_peer;
    bool m_closed{false};
    bool m_writing{false};
    std::deque<Bytes> m_queue;
    // What the queue holds, each message with what it costs to keep.
    std::size_t m_queued{0};
    FrameSplitter m_frames;
    std::atomic<bool> m_helloSeen{false};
    // Since when a message has begun without ending; zero while none has.
    std::atomic<Clock::rep> m_partialSince{0};
    std::atomic<std::size_t> m_peakHeld{0};
};

// How long a peer may take to say who it is, and to complete a message it has begun.
inline constexpr std::chrono::seconds kHelloTimeout{5};
inline constexpr std::chrono::seconds kMessageTimeout{5};

}  // namespace px::com::binding::internal

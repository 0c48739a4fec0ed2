// One connection to another runtime: whole messages in, whole messages out through a write
// queue, closed once.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "frames.h"
#include "px/com/binding/binding.h"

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
    Connection(ConnectionOwner& owner, boost::asio::io_context& io, Socket socket, bool initiated);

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
    // Sends one whole message, from any thread; false when the connection is closed. A peer that
    // leaves more than kMaxQueuedBytes waiting is disconnected: it does not read.
    bool Send(const Bytes& message);
    // Ends the connection once; the owner learns of it on the transport's thread.
    void Close(const std::string& reason, Ending ending = Ending::kFault);

  private:
    void ReadMore();
    void Consume(std::size_t received);
    void WriteQueued();

    ConnectionOwner& m_owner;
    boost::asio::io_context& m_io;
    Socket m_socket;
    const bool m_initiated;
    mutable std::mutex m_mutex;
    std::weak_ptr<Peer> m_peer;
    bool m_closed{false};
    bool m_writing{false};
    std::deque<Bytes> m_queue;
    // What the queue holds, each message with what it costs to keep.
    std::size_t m_queued{0};
    std::array<std::uint8_t, 65536> m_chunk{};
    FrameSplitter m_frames;
};

}  // namespace px::com::binding::internal

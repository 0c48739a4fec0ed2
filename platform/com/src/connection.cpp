#include "connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "transport.h"

namespace px::com::binding::internal {

namespace asio = boost::asio;

namespace {

// What keeping a message in the queue costs beyond its bytes.
constexpr std::size_t kQueuedMessageCost = 64;

// Bytes are read into a buffer of the reading thread, not of the connection: an idle connection
// holds nothing, and only what does not end a message is kept.
constexpr std::size_t kScratchSize = 64 * 1024;
// At most this many queued messages go out with one call.
constexpr std::size_t kWritesInOneCall = 64;
// At most this many buffers in a row from one connection before others have their turn.
constexpr int kReadsInARow = 4;

std::uint8_t* Scratch() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kScratchSize]};
    return buffer.get();
}

}  // namespace

Connection::Connection(ConnectionOwner& owner, asio::io_context& io, Socket socket, bool initiated,
                       PeerCredentials credentials)
    : m_owner{owner},
      m_io{io},
      m_socket{std::move(socket)},
      m_initiated{initiated},
      m_credentials{credentials},
      m_frames{kMaxMessageSize} {}

void Connection::StartReading() {
    asio::post(m_io, [self = shared_from_this()] { self->WaitToRead(); });
}

void Connection::WaitToRead() {
    std::lock_guard<std::mutex> lock{m_mutex};
    if (m_closed) {
        return;
    }
    m_socket.async_wait(Socket::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& error) {
                            self->OnReadable(error);
                        });
}

void Connection::OnReadable(const boost::system::error_code& error) {
    if (error) {
        if (error != asio::error::operation_aborted) {
            Close(error.message(), Ending::kNormal);
        }
        return;
    }
    std::uint8_t* const buffer = Scratch();
    for (int read = 0; read < kReadsInARow; ++read) {
        ssize_t received = 0;
        int failure = 0;
        {
            // Under the lock, so that the descriptor cannot be closed, and its number taken by
            // another connection, while it is read.
            std::lock_guard<std::mutex> lock{m_mutex};
            if (m_closed) {
                return;
            }
            received = ::recv(m_socket.native_handle(), buffer, kScratchSize, MSG_DONTWAIT);
            failure = received < 0 ? errno : 0;
        }
        if (received == 0) {
            Close("the peer closed the connection", Ending::kNormal);
            return;
        }
        if (received < 0) {
            if (failure == EINTR) {
                continue;
            }
            if (failure == EAGAIN || failure == EWOULDBLOCK) {
                break;
            }
            Close(ErrorText(failure), Ending::kNormal);
            return;
        }
        if (!Consume(buffer, static_cast<std::size_t>(received))) {
            return;
        }
        if (static_cast<std::size_t>(received) < kScratchSize) {
            break;
        }
    }
    WaitToRead();
}

bool Connection::Consume(const std::uint8_t* data, std::size_t size) {
    const auto self = shared_from_this();
    bool open = true;
    const bool split =
        m_frames.Feed(data, size, [&](const std::uint8_t* message, std::size_t length) {
            m_owner.OnMessage(self, message, length);
            std::lock_guard<std::mutex> lock{m_mutex};
            open = !m_closed;
            return open;
        });
    if (!split) {
        Close(m_frames.Error());
        return false;
    }
    if (m_frames.Partial()) {
        Clock::rep none = 0;
        m_partialSince.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    } else {
        m_partialSince.store(0);
    }
    NoteHeld(m_frames.Capacity());
    return open;
}

std::string Connection::Overdue(Clock::time_point now) {
    const bool noHello = !m_helloSeen.load() && now - m_adopted > kHelloTimeout;
    const Clock::rep since = m_partialSince.load();
    const bool unfinished =
        since != 0 && now - Clock::time_point{Clock::duration{since}} > kMessageTimeout;
    if (!noHello && !unfinished) {
        return {};
    }
    if (UnreadBytesWaiting()) {
        // The peer's bytes are here and this side has not read them yet: it is not late.
        if (unfinished) {
            m_partialSince.store(now.time_since_epoch().count());
        }
        return {};
    }
    return noHello ? "no hello within " + std::to_string(kHelloTimeout.count()) + " s"
                   : "a message did not complete within " +
                         std::to_string(kMessageTimeout.count()) + " s";
}

bool Connection::UnreadBytesWaiting() {
    std::lock_guard<std::mutex> lock{m_mutex};
    int waiting = 0;
    return !m_closed && ::ioctl(m_socket.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

void Connection::NoteHeld(std::size_t held) noexcept {
    std::size_t peak = m_peakHeld.load();
    while (held > peak && !m_peakHeld.compare_exchange_weak(peak, held)) {
    }
}

bool Connection::Send(const Bytes& message) {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return false;
        }
        std::size_t sent = 0;
        if (!m_writing) {
            // The common case goes out at once from the caller's thread, without a hand-over.
            const ssize_t result = ::send(m_socket.native_handle(), message.data(), message.size(),
                                          MSG_DONTWAIT | MSG_NOSIGNAL);
            if (result == static_cast<ssize_t>(message.size())) {
                return true;
            }
            if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                asio::post(m_io, [self = shared_from_this(), reason = ErrorText(errno)] {
                    self->Close(reason, Ending::kNormal);
                });
                return false;
            }
            sent = result > 0 ? static_cast<std::size_t>(result) : 0;
        }
        const std::size_t cost = message.size() - sent + kQueuedMessageCost;
        if (m_queued + cost <= kMaxQueuedBytes) {
            m_queue.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(sent),
                                 message.end());
            m_queued += cost;
            NoteHeld(m_queued);
            if (!m_writing) {
                m_writing = true;
                asio::post(m_io, [self = shared_from_this()] { self->WriteQueued(); });
            }
            return true;
        }
    }
    Close("the peer does not read: more than " + std::to_string(kMaxQueuedBytes) +
          " bytes wait to be sent to it");
    return false;
}

// Writes what waits, as much as the socket takes, then waits until it takes more. Runs on the
// transport's thread, or on the thread of the socket once it could not take everything.
void Connection::WriteQueued() {
    std::string failure;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return;
        }
        while (!m_queue.empty() && failure.empty()) {
            std::array<iovec, kWritesInOneCall> pieces{};
            std::size_t count = 0;
            for (auto entry = m_queue.begin(); entry != m_queue.end() && count < pieces.size();
                 ++entry, ++count) {
                pieces[count] = iovec{entry->data(), entry->size()};
            }
            msghdr message{};
            message.msg_iov = pieces.data();
            message.msg_iovlen = count;
            const ssize_t sent =
                ::sendmsg(m_socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    m_socket.async_wait(
                        Socket::wait_write,
                        [self = shared_from_this()](const boost::system::error_code& error) {
                            if (!error) {
                                self->WriteQueued();
                            } else if (error != asio::error::operation_aborted) {
                                self->Close(error.message(), Ending::kNormal);
                            }
                        });
                    return;
                }
                failure = ErrorText(errno);
                break;
            }
            DropSentLocked(static_cast<std::size_t>(sent));
        }
        if (failure.empty()) {
            m_writing = false;
            return;
        }
    }
    Close(failure, Ending::kNormal);
}

void Connection::DropSentLocked(std::size_t sent) {
    while (sent > 0) {
        auto& front = m_queue.front();
        if (sent < front.size()) {
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(sent));
            m_queued -= sent;
            return;
        }
        sent -= front.size();
        m_queued -= front.size() + kQueuedMessageCost;
        m_queue.pop_front();
    }
}

void Connection::Close(const std::string& reason, Ending ending) {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return;
        }
        m_closed = true;
        std::deque<Bytes>{}.swap(m_queue);
        m_queued = 0;
        boost::system::error_code ignored;
        m_socket.shutdown(Socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    asio::post(m_io, [self = shared_from_this(), reason, ending] {
        self->m_owner.OnClosed(self, reason, ending);
    });
}

}  // namespace px::com::binding::internal

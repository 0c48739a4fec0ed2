#include "connection.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "runtime_directory.h"
#include "transport.h"

namespace px::com::binding::internal {

namespace asio = boost::asio;

namespace {
// What keeping a message in the queue costs beyond its bytes.
constexpr std::size_t kQueuedMessageCost = 64;
}  // namespace

Connection::Connection(ConnectionOwner& owner, asio::io_context& io, Socket socket, bool initiated)
    : m_owner{owner},
      m_io{io},
      m_socket{std::move(socket)},
      m_initiated{initiated},
      m_frames{kMaxMessageSize} {}

void Connection::StartReading() {
    asio::post(m_io, [self = shared_from_this()] { self->ReadMore(); });
}

void Connection::ReadMore() {
    m_socket.async_read_some(
        asio::buffer(m_chunk),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t received) {
            if (error) {
                self->Close(
                    error == asio::error::eof ? "the peer closed the connection" : error.message(),
                    Ending::kNormal);
                return;
            }
            self->Consume(received);
        });
}

// Splits what arrived into whole messages; a message that cannot be one ends the connection.
void Connection::Consume(std::size_t received) {
    const auto self = shared_from_this();
    const bool split =
        m_frames.Feed(m_chunk.data(), received, [&](const std::uint8_t* data, std::size_t size) {
            m_owner.OnMessage(self, data, size);
            std::lock_guard<std::mutex> lock{m_mutex};
            return !m_closed;
        });
    if (!split) {
        Close(m_frames.Error());
        return;
    }
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return;
        }
    }
    ReadMore();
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
        m_queued -= next->size() + kQueuedMessageCost;
    }
    asio::async_write(
        m_socket, asio::buffer(*next),
        [self = shared_from_this(), next](const boost::system::error_code& error, std::size_t) {
            if (error) {
                self->Close(error.message(), Ending::kNormal);
                return;
            }
            self->WriteQueued();
        });
}

void Connection::Close(const std::string& reason, Ending ending) {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return;
        }
        m_closed = true;
        m_queue.clear();
        m_queued = 0;
    }
    asio::post(m_io, [self = shared_from_this(), reason, ending] {
        boost::system::error_code ignored;
        self->m_socket.shutdown(Socket::shutdown_both, ignored);
        self->m_socket.close(ignored);
        self->m_owner.OnClosed(self, reason, ending);
    });
}

}  // namespace px::com::binding::internal

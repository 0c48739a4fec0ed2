#include "connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "control.h"
#include "transport.h"

namespace px::com::binding::internal {

namespace asio = boost::asio;

namespace {

// What keeping a message in the queue costs beyond its bytes.
constexpr std::size_t kQueuedMessageCost = 64;
// At most this many queued messages go out with one call.
constexpr std::size_t kWritesInOneCall = 64;

// Bytes are read into a buffer of the reading thread, not of the connection: an idle connection
// holds nothing, and only the part of a message that has not ended is kept.
constexpr std::size_t kScratchSize = 64 * 1024;

// One budget for the messages of every connection of the process that have not ended.
ByteBudget& UnfinishedMessages() {
    static auto* budget = new ByteBudget{kMaxUnfinishedBytes};
    return *budget;
}

std::uint8_t* Scratch() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kScratchSize]};
    return buffer.get();
}

}  // namespace

Connection::Connection(std::weak_ptr<ConnectionOwner> owner, Socket socket, Role role,
                       PeerCredentials credentials, ServerPool& readsAfterHello, Replies* replies)
    : m_owner{std::move(owner)},
      m_socket{std::make_unique<Socket>(std::move(socket))},
      m_readsAfterHello{&readsAfterHello},
      m_replies{replies},
      m_role{role},
      m_credentials{credentials},
      m_frames{control::Hello::kSize, &UnfinishedMessages()} {}

// A connection that was never closed (the transport was stopping as it came) still gives its
// descriptor back.
Connection::~Connection() {
    if (!m_socket && m_descriptor >= 0) {
        if (m_watchKey != 0) {
            m_readsAfterHello->Forget(m_watchKey, m_descriptor);
        }
        ::close(m_descriptor);
    }
}

int Connection::DescriptorLocked() const noexcept {
    return m_socket ? m_socket->native_handle() : m_descriptor;
}

void Connection::SaidHello() noexcept {
    m_frames.SetMaxMessageSize(kMaxMessageSize);
    m_helloSeen.store(true);
}

std::shared_ptr<Peer> Connection::ThePeer() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_peer.lock();
}

void Connection::SetPeer(const std::shared_ptr<Peer>& peer) {
    std::lock_guard<std::mutex> lock{m_mutex};
    m_peer = peer;
}

std::shared_ptr<Session> Connection::TheSession() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_session.lock();
}

void Connection::SetSession(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock{m_mutex};
    m_session = session;
}

void Connection::StartReading() {
    WaitToRead();
}

void Connection::WaitToRead() {
    std::string failure;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return;
        }
        if (m_helloSeen.load()) {
            // Registered once: from then on its events bring the pool's threads to read it.
            if (m_watchKey == 0) {
                failure = MoveToPoolLocked();
            }
            if (failure.empty()) {
                return;
            }
        } else {
            // Before its hello a peer is read no further than the hello reaches.
            m_socket->async_wait(Socket::wait_read, [self = shared_from_this()](
                                                        const boost::system::error_code& error) {
                self->OnHelloReadable(error);
            });
            return;
        }
    }
    Close(failure, Ending::kNormal);
}

// Called by the reading thread alone, with no wait for reading pending: only a wait for writing
// may be cancelled, and the pool waits for writing instead.
std::string Connection::MoveToPoolLocked() {
    boost::system::error_code error;
    const auto descriptor = m_socket->release(error);
    if (error) {
        return error.message();
    }
    {
        std::unique_lock<std::shared_mutex> use{m_useMutex};
        m_socket.reset();
        m_descriptor = descriptor;
    }
    if (m_role == Role::kOpened) {
        auto failure = LetCallersReadLocked(descriptor);
        if (!failure.empty()) {
            return failure;
        }
    }
    m_watchKey = m_readsAfterHello->Watch(descriptor, weak_from_this(), m_writing);
    return m_watchKey == 0 ? ErrorText(errno) : std::string{};
}

void Connection::OnReadable() {
    if (m_role == Role::kOpened) {
        OnRepliesReadable();
        return;
    }
    if (m_readEvents.fetch_add(1) != 0) {
        return;
    }
    const auto owner = m_owner.lock();
    if (!owner) {
        return;
    }
    HereRequest here;
    for (int turn = 1;; ++turn) {
        int seen = m_readEvents.load();
        bool drained = false;
        if (!ReadOn(*owner, kReadsInARow, here, &drained)) {
            return;
        }
        // Edge-triggered: an event that came during the read may announce bytes it did not take.
        if (drained && m_readEvents.compare_exchange_strong(seen, 0)) {
            break;
        }
        // The event may be the copy another thread was given of the one this thread took (the
        // connection is registered with every thread): only bytes that wait need a second thread.
        if (drained && here.port) {
            seen = m_readEvents.load();
            if (!BytesWaiting() && m_readEvents.compare_exchange_strong(seen, 0)) {
                break;
            }
        }
        if (drained && !here.port && turn < kReadsInARow) {
            continue;
        }
        // Bytes may wait that no new event announces: another thread reads on while this one
        // answers, or while other connections have their turn.
        m_readEvents.store(0);
        m_readsAfterHello->Post([self = shared_from_this()] { self->OnReadable(); });
        break;
    }
    if (here.port) {
        here.port->HandleRequest(here.data, here.size, here.from, true);
    }
}

void Connection::OnWritable() {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed || !m_writing) {
            return;
        }
    }
    WriteQueued();
}

void Connection::OnHelloReadable(const boost::system::error_code& error) {
    if (error) {
        if (error != asio::error::operation_aborted) {
            Close(error.message(), Ending::kNormal);
        }
        return;
    }
    HereRequest here;
    {
        const auto owner = m_owner.lock();
        if (!owner || !ReadOn(*owner, kReadsInARow, here)) {
            return;
        }
    }
    AnswerHere(here);
}

// Another thread of the pool reads what comes next while this one answers: calls that arrive
// together run in parallel.
void Connection::AnswerHere(HereRequest& here) {
    WaitToRead();
    if (here.port) {
        here.port->HandleRequest(here.data, here.size, here.from, true);
    }
}

bool Connection::ReadOn(ConnectionOwner& owner, int reads, HereRequest& here, bool* drained) {
    std::uint8_t* const buffer = Scratch();
    for (int read = 0; read < reads && !here.port; ++read) {
        // Before its hello a peer is read no further than the hello reaches: what follows
        // waits in the socket for the thread that reads the connection from then on.
        const bool hello = m_helloSeen.load();
        const std::size_t wanted =
            hello ? kScratchSize
                  : std::max<std::size_t>(1, control::Hello::kSize - m_frames.Buffered());
        int failure = 0;
        const ssize_t received = Receive(buffer, wanted, MSG_DONTWAIT, failure);
        if (received == 0) {
            return false;
        }
        if (received < 0) {
            if (failure == EINTR) {
                continue;
            }
            if (drained != nullptr) {
                *drained = true;
            }
            break;
        }
        if (!Consume(owner, buffer, static_cast<std::size_t>(received), here)) {
            return false;
        }
        if (static_cast<std::size_t>(received) < wanted) {
            if (drained != nullptr) {
                *drained = true;
            }
            break;
        }
        if (hello != m_helloSeen.load()) {
            break;
        }
    }
    return true;
}

ssize_t Connection::Receive(std::uint8_t* buffer, std::size_t size, int flags, int& failure) {
    ssize_t received = 0;
    {
        // Not the connection's lock: a reply that another thread is sending does not hold up
        // the read of the next request.
        std::shared_lock<std::shared_mutex> use{m_useMutex};
        if (m_closed) {
            return 0;
        }
        received = ::recv(DescriptorLocked(), buffer, size, flags);
        failure = received < 0 ? errno : 0;
    }
    if (received == 0) {
        Close("the peer closed the connection", Ending::kNormal);
    } else if (received < 0 && failure != EINTR && failure != EAGAIN && failure != EWOULDBLOCK) {
        Close(ErrorText(failure), Ending::kNormal);
        return 0;
    }
    return received;
}

bool Connection::Consume(ConnectionOwner& owner, const std::uint8_t* data, std::size_t size,
                         HereRequest& here) {
    const auto self = shared_from_this();
    bool open = true;
    const bool split =
        m_frames.Feed(data, size, [&](const std::uint8_t* message, std::size_t length) {
            owner.OnMessage(self, message, length, here);
            if (here.data == message && (message < data || message >= data + size)) {
                // Completed from bytes kept earlier, which go once the splitter moves on.
                here.kept.assign(message, message + length);
                here.data = here.kept.data();
            }
            std::shared_lock<std::shared_mutex> use{m_useMutex};
            open = !m_closed;
            return open;
        });
    if (!split) {
        Close(HelloSeen() ? m_frames.Error() : "before its hello: " + m_frames.Error());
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
    if (BytesWaiting()) {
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

bool Connection::BytesWaiting() {
    std::shared_lock<std::shared_mutex> use{m_useMutex};
    int waiting = 0;
    return !m_closed && ::ioctl(DescriptorLocked(), FIONREAD, &waiting) == 0 && waiting > 0;
}

void Connection::NoteHeld(std::size_t held) noexcept {
    std::size_t peak = m_peakHeld.load();
    while (held > peak && !m_peakHeld.compare_exchange_weak(peak, held)) {
    }
}

bool Connection::Send(const std::uint8_t* data, std::size_t size) {
    return Enqueue(data, size, true);
}

bool Connection::Enqueue(const std::uint8_t* data, std::size_t size, bool direct) {
    std::string failure;
    bool queued = false;
    bool flush = false;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return false;
        }
        std::size_t sent = 0;
        if (direct && !m_writing) {
            // The common case goes out at once from the caller's thread, without a hand-over.
            const ssize_t result =
                ::send(DescriptorLocked(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (result == static_cast<ssize_t>(size)) {
                return true;
            }
            if (result < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                failure = ErrorText(errno);
            }
            sent = result > 0 ? static_cast<std::size_t>(result) : 0;
        }
        const std::size_t cost = size - sent + kQueuedMessageCost;
        if (failure.empty() && m_queued + cost <= kMaxQueuedBytes) {
            m_queue.emplace_back(data + sent, data + size);
            m_queued += cost;
            NoteHeld(m_queued);
            if (!m_writing) {
                m_writing = true;
                if (direct) {
                    // The socket is full: the rest goes once it takes more.
                    failure = WaitToWriteLocked();
                } else {
                    flush = true;
                }
            }
            queued = true;
        }
    }
    if (!failure.empty()) {
        Close(failure, Ending::kNormal);
        return false;
    }
    if (flush) {
        if (const auto owner = m_owner.lock()) {
            owner->Defer([self = shared_from_this()] { self->WriteQueued(); });
        }
    }
    if (queued) {
        return true;
    }
    Close("the peer does not read: more than " + std::to_string(kMaxQueuedBytes) +
          " bytes wait to be sent to it");
    return false;
}

std::string Connection::WaitToWriteLocked() {
    if (!m_socket && m_watchKey == 0) {
        // Out of the set while a caller reads: back in, for writing too.
        return WatchAgainLocked(true);
    }
    if (!m_socket) {
        return m_readsAfterHello->WatchWrites(m_watchKey, m_descriptor, true) ? std::string{}
                                                                              : ErrorText(errno);
    }
    m_socket->async_wait(Socket::wait_write,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                             if (!error) {
                                 self->WriteQueued();
                             } else if (error != asio::error::operation_aborted) {
                                 self->Close(error.message(), Ending::kNormal);
                             }
                         });
    return {};
}

// Writes what waits, as much as the socket takes, then waits until it takes more. Runs where the
// socket's readiness to write is told: its executor before the hello, the thread of the pool
// that waits for it afterwards.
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
                ::sendmsg(DescriptorLocked(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    failure = WaitToWriteLocked();
                    if (failure.empty()) {
                        return;
                    }
                    break;
                }
                failure = ErrorText(errno);
                break;
            }
            DropSentLocked(static_cast<std::size_t>(sent));
        }
        if (failure.empty()) {
            m_writing = false;
            // Every write the peer's reading allows would otherwise wake a thread of the pool.
            if (!m_socket && m_watchKey != 0 &&
                !m_readsAfterHello->WatchWrites(m_watchKey, m_descriptor, false)) {
                failure = ErrorText(errno);
            } else {
                return;
            }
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
        if (!m_socket && m_descriptor >= 0) {
            // Ends a read that waits for bytes, which holds the lock taken next.
            ::shutdown(m_descriptor, SHUT_RDWR);
        }
        std::unique_lock<std::shared_mutex> use{m_useMutex};
        m_closed = true;
        m_unwatched.store(false);
        std::deque<Bytes>{}.swap(m_queue);
        m_queued = 0;
        if (m_socket) {
            boost::system::error_code ignored;
            m_socket->shutdown(Socket::shutdown_both, ignored);
            m_socket->close(ignored);
        } else if (m_descriptor >= 0) {
            if (m_watchKey != 0) {
                m_readsAfterHello->Forget(m_watchKey, m_descriptor);
            }
            ::close(m_descriptor);
            m_descriptor = -1;
        }
    }
    if (const auto owner = m_owner.lock()) {
        owner->Defer([owner = m_owner, self = shared_from_this(), reason, ending] {
            if (const auto alive = owner.lock()) {
                alive->OnClosed(self, reason, ending);
            }
        });
    }
}

}  // namespace px::com::binding::internal

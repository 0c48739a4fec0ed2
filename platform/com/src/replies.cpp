// What comes back over a connection this process opened: replies, notifications, offers and
// withdrawals. A caller waiting for the only reply the connection still owes reads it on its own
// thread, with one blocking read, instead of sleeping until the replies' thread has read it and
// woken it: a call then costs the caller what a blocking exchange over a socket costs. Otherwise
// the replies' thread reads, and whoever reads a reply hands it over: the reply handler runs on
// that thread, after the connection's locks are released.
//
// One thread reads at a time: events and callers count themselves in m_replyTurns, the one that
// counts first reads, and it reads again when others counted meanwhile, so that no byte an event
// announced is left unread. A caller that reads takes the connection out of the set of the
// replies' thread, which its replies would wake as well; the connection goes back in at the first
// tick at which no thread reads it and no caller has read it since the tick before, and at once
// when a call waits on it that its caller does not read (a second call, a bounded wait, a
// continuation). A caller's read ends when the peer closes
// the connection or the connection is closed (which shuts the socket down first), and at least
// every kCallerReadBound, so that a call failed by another thread (its proxy destroyed meanwhile)
// does not keep it.
#include "replies.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include "connection.h"
#include "qm/com/future.h"

namespace px::com::binding::internal {

namespace {

constexpr std::size_t kReplyBufferSize = 16 * 1024;
constexpr std::chrono::milliseconds kCallerReadBound{100};

// The reading thread's buffer: an idle connection holds nothing.
std::uint8_t* ReplyBuffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer{new std::uint8_t[kReplyBufferSize]};
    return buffer.get();
}

class CallerReads : public qm::com::WaitHelper {
  public:
    explicit CallerReads(std::weak_ptr<Connection> connection)
        : m_connection{std::move(connection)} {}
    void HelpUntil(const std::function<bool()>& ready) override {
        if (const auto connection = m_connection.lock()) {
            connection->ReadUntil(ready);
        }
    }
    // Its reply must wake the replies' thread.
    void Leave() override {
        if (const auto connection = m_connection.lock()) {
            connection->WatchAgain(true);
        }
    }

  private:
    const std::weak_ptr<Connection> m_connection;
};

}  // namespace

class Replies::Tick : public ServerPool::Watcher {
  public:
    explicit Tick(Replies& replies) : m_replies{replies} {}
    void OnReadable() override { m_replies.OnTick(); }
    void OnWritable() override {}

  private:
    Replies& m_replies;
};

Replies::Replies() : m_timer{::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)} {
    if (m_timer < 0) {
        throw std::system_error{errno, std::generic_category(), "the replies' thread cannot tick"};
    }
    m_tick = std::make_shared<Tick>(*this);
    if (m_pool.Watch(m_timer, m_tick, false) == 0) {
        const int error = errno;
        ::close(m_timer);
        throw std::system_error{error, std::generic_category(), "the replies' thread cannot tick"};
    }
}

Replies::~Replies() {
    Join();
    ::close(m_timer);
}

void Replies::Join() {
    m_pool.Join();
}

void Replies::WatchLater(std::weak_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock{m_mutex};
    if (m_later.empty()) {
        const auto period =
            std::chrono::duration_cast<std::chrono::nanoseconds>(kRewatchPeriod).count();
        itimerspec ticks{};
        ticks.it_interval.tv_nsec = period;
        ticks.it_value.tv_nsec = period;
        ::timerfd_settime(m_timer, 0, &ticks, nullptr);
    }
    m_later.push_back(std::move(connection));
}

// A periodic timer starts its next period once its expiries have been read.
void Replies::OnTick() {
    std::uint64_t expired = 0;
    [[maybe_unused]] const auto taken = ::read(m_timer, &expired, sizeof expired);
    std::vector<std::weak_ptr<Connection>> later;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        later.swap(m_later);
    }
    std::vector<std::weak_ptr<Connection>> still;
    for (auto& entry : later) {
        const auto connection = entry.lock();
        if (connection && !connection->WatchAgain(false)) {
            still.push_back(std::move(entry));
        }
    }
    std::lock_guard<std::mutex> lock{m_mutex};
    m_later.insert(m_later.end(), still.begin(), still.end());
    if (m_later.empty()) {
        const itimerspec none{};
        ::timerfd_settime(m_timer, 0, &none, nullptr);
    }
}

std::string Connection::LetCallersReadLocked(int descriptor) {
    // Every other use of the descriptor says it must not wait.
    const int flags = ::fcntl(descriptor, F_GETFL);
    timeval bound{};
    bound.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(kCallerReadBound).count());
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
        return ErrorText(errno);
    }
    m_replyReader = std::make_shared<CallerReads>(weak_from_this());
    m_callersRead.store(true);
    return {};
}

bool Connection::SendRequest(const Bytes& message, std::shared_ptr<qm::com::WaitHelper>& reader) {
    m_callsOut.fetch_add(1);
    if (!Send(message)) {
        ReplyCame();
        return false;
    }
    if (m_callersRead.load()) {
        reader = m_replyReader;
    }
    return true;
}

// A peer may answer what it was never asked: the count never goes below nothing.
void Connection::ReplyCame() noexcept {
    int out = m_callsOut.load();
    while (out > 0 && !m_callsOut.compare_exchange_weak(out, out - 1)) {
    }
}

void Connection::ReadUntil(const std::function<bool()>& answered) {
    if (!m_callersRead.load() || answered()) {
        return;
    }
    if (m_callsOut.load() > 1) {
        // Another call's reply may come first: the thread that reads hands both over.
        WatchAgain(true);
        return;
    }
    const auto owner = m_owner.lock();
    int idle = 0;
    if (!owner || !m_replyTurns.compare_exchange_strong(idle, 1)) {
        return;
    }
    m_readByCaller.store(true);
    StopWatching();
    // Whoever read before this thread read until the socket was empty, or counted this turn.
    ReadTurn(*owner, &answered, true);
}

void Connection::StopWatching() {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        // A connection waiting to write stays in the set, which tells when it can.
        if (m_replies == nullptr || m_closed || m_watchKey == 0 || m_writing) {
            return;
        }
        m_readsAfterHello->Forget(m_watchKey, m_descriptor);
        m_watchKey = 0;
        m_unwatched.store(true);
    }
    m_replies->WatchLater(weak_from_this());
}

std::string Connection::WatchAgainLocked(bool writing) {
    m_watchKey = m_readsAfterHello->Watch(m_descriptor, weak_from_this(), writing);
    if (m_watchKey == 0) {
        return ErrorText(errno);
    }
    m_unwatched.store(false);
    return {};
}

// Bytes that came while nothing watched the connection announce themselves as it goes back in.
bool Connection::WatchAgain(bool whileRead) {
    if (!m_unwatched.load()) {
        return true;
    }
    // A caller that read since the last tick may well read again: its next reply would wake
    // the replies' thread, and take the connection out again.
    if (!whileRead && (m_readByCaller.exchange(false) || m_replyTurns.load() != 0)) {
        return false;
    }
    std::string failure;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return true;
        }
        if (m_watchKey == 0) {
            failure = WatchAgainLocked(m_writing);
        }
    }
    if (!failure.empty()) {
        Close(failure, Ending::kNormal);
    }
    return true;
}

void Connection::OnRepliesReadable() {
    if (m_replyTurns.fetch_add(1) != 0) {
        return;
    }
    if (const auto owner = m_owner.lock()) {
        ReadTurn(*owner, nullptr, false);
    }
}

void Connection::ReadTurn(ConnectionOwner& owner, const std::function<bool()>* answered,
                          bool drained) {
    int seen = 1;
    for (int reads = 0;;) {
        const bool waiting = answered != nullptr && !(*answered)();
        // Edge-triggered: an event counted during the read may announce bytes it did not take.
        if (!waiting && drained && m_replyTurns.compare_exchange_strong(seen, 0)) {
            // Out of the set of the replies' thread while another reply is owed: back in now,
            // not at the next tick.
            if (m_callsOut.load() > 0) {
                WatchAgain(true);
            }
            return;
        }
        if (!waiting && ++reads > kReadsInARow) {
            // Bytes may wait that no new event announces: the replies' thread reads on, after
            // the other connections' turns.
            m_replyTurns.store(0);
            m_readsAfterHello->Post([self = shared_from_this()] { self->OnRepliesReadable(); });
            return;
        }
        seen = m_replyTurns.load();
        if (!ReadReplies(owner, waiting, drained)) {
            return;
        }
    }
}

bool Connection::ReadReplies(ConnectionOwner& owner, bool wait, bool& drained) {
    std::uint8_t* const buffer = ReplyBuffer();
    int failure = 0;
    const ssize_t received = Receive(buffer, kReplyBufferSize, wait ? 0 : MSG_DONTWAIT, failure);
    if (received == 0) {
        return false;
    }
    if (received < 0) {
        // Nothing there, or a caller's read that ended without bytes after its bound.
        drained = failure != EINTR;
        return true;
    }
    drained = static_cast<std::size_t>(received) < kReplyBufferSize;
    HereRequest none;
    return Consume(owner, buffer, static_cast<std::size_t>(received), none);
}

}  // namespace px::com::binding::internal

#include "server_pool.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

namespace px::com::binding::internal {

namespace {

constexpr std::uint64_t kWakeKey = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::uint64_t kStopKey = std::numeric_limits<std::uint64_t>::max();
// Marks the key of a connection's registration for writing; connections' keys stay below it.
constexpr std::uint64_t kWritesBit = std::uint64_t{1} << 62U;
// More than one connection's event was left to a thread.
constexpr std::uint64_t kManyLeft = kWritesBit - 1;
// What a thread takes out of its set at once when it hands on what was left to it.
constexpr int kHandedOnAtOnce = 32;

thread_local const ServerPool* t_pool = nullptr;

[[noreturn]] void Fail(const char* what) {
    throw std::system_error{errno, std::generic_category(), what};
}

bool Register(int epoll, int operation, int descriptor, std::uint32_t events, std::uint64_t key) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epoll, operation, descriptor, &event) == 0;
}

// Bytes, the peer's close and the socket's failure all make it readable.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
constexpr std::uint32_t kWriteEvents = EPOLLOUT | EPOLLET | EPOLLEXCLUSIVE;

}  // namespace

ServerPool::ServerPool(std::size_t threads, std::size_t most)
    : m_most{std::max<std::size_t>({threads, most, 1})},
      m_sets{std::make_unique<int[]>(m_most)},
      m_homed{std::make_unique<std::atomic<std::size_t>[]>(m_most)},
      m_turns{std::make_unique<Turn[]>(m_most)} {
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0 || m_stop < 0) {
        const int error = errno;
        for (const int descriptor : {m_wake, m_stop}) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
        errno = error;
        Fail("the server threads cannot wait");
    }
    m_threads.reserve(m_most);
    std::unique_lock<std::mutex> lock{m_registrations};
    while (m_threads.size() < threads) {
        if (!AddThreadLocked()) {
            const int error = errno;
            lock.unlock();
            Join();
            Release();
            errno = error;
            Fail("the server threads cannot start");
        }
    }
}

ServerPool::~ServerPool() {
    Join();
    Release();
}

void ServerPool::Release() {
    // Tasks that came too late to run go while the pool is whole: they may hold connections.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        left.swap(m_tasks);
    }
    left.clear();
    for (std::size_t index = 0; index < m_setCount.load(); ++index) {
        ::close(m_sets[index]);
    }
    ::close(m_wake);
    ::close(m_stop);
}

bool ServerPool::AddThreadLocked() {
    const std::size_t index = m_setCount.load();
    if (index == m_most || m_joining.load()) {
        return false;
    }
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
        return false;
    }
    // A posted task wakes one waiter: edge-triggered, each write is one event, taken by the first
    // set with a thread waiting. The stop stays readable, so that it reaches every thread.
    bool registered =
        Register(set, EPOLL_CTL_ADD, m_wake, EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, kWakeKey) &&
        Register(set, EPOLL_CTL_ADD, m_stop, EPOLLIN, kStopKey);
    // Every connection so far takes the new thread last in its turn.
    for (auto& watchers : m_watchers) {
        std::lock_guard<std::mutex> lock{watchers.mutex};
        for (auto& [key, watched] : watchers.byKey) {
            registered =
                registered && Register(set, EPOLL_CTL_ADD, watched.descriptor, kReadEvents, key) &&
                (watched.writes < 0 ||
                 Register(set, EPOLL_CTL_ADD, watched.writes, kWriteEvents, key | kWritesBit));
        }
    }
    if (!registered) {
        const int error = errno;
        ::close(set);
        errno = error;
        return false;
    }
    m_sets[index] = set;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        ++m_busy;
    }
    try {
        m_threads.emplace_back([this, index] { Run(index); });
    } catch (const std::system_error& error) {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            --m_busy;
        }
        ::close(set);
        errno = error.code().value();
        return false;
    }
    m_setCount.store(index + 1);
    return true;
}

bool ServerPool::RunsThisThread() const noexcept {
    return t_pool == this;
}

void ServerPool::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_tasks.push_back(std::move(task));
        m_queued.fetch_add(1);
    }
    if (m_joining.load()) {
        m_drained.notify_all();
    }
    // A thread that is about to wait looks at the queue after counting itself as waiting.
    if (m_waiting.load() > 0) {
        Wake();
    }
}

void ServerPool::Wake() {
    if (m_wakePending.exchange(true)) {
        // A waiter is woken already; it passes the wake on if more is queued.
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
}

void ServerPool::Run(std::size_t index) {
    t_pool = this;
    const int set = m_sets[index];
    for (;;) {
        if (RunOneTask(index)) {
            continue;
        }
        if (m_joining.load()) {
            Busy(index, 0);
            Drain();
            return;
        }
        m_waiting.fetch_add(1);
        if (m_queued.load() > 0 || m_joining.load()) {
            m_waiting.fetch_sub(1);
            continue;
        }
        epoll_event event{};
        const int ready = ::epoll_wait(set, &event, 1, -1);
        m_waiting.fetch_sub(1);
        if (ready == 1) {
            Busy(index, event.data.u64);
            Dispatch(event.data.u64, event.events, index);
            Idle(index);
        }
    }
}

// Either the thread sees what another left to it, or the other sees it busy and reads itself:
// both mark first and look at the other's mark second.
void ServerPool::Busy(std::size_t index, std::uint64_t taken) {
    auto& turn = m_turns[index];
    turn.busy.store(true);
    const std::uint64_t left = turn.left.exchange(0);
    if (left == 0 || left == taken) {
        return;
    }
    std::array<epoll_event, kHandedOnAtOnce> events{};
    int ready = 0;
    do {
        ready = ::epoll_wait(m_sets[index], events.data(), kHandedOnAtOnce, 0);
        for (std::size_t at = 0; at < static_cast<std::size_t>(std::max(ready, 0)); ++at) {
            const std::uint64_t key = events[at].data.u64;
            if (key == kWakeKey) {
                Dispatch(key, events[at].events, std::nullopt);
                // The wake was meant for a thread that waits.
                if (m_queued.load() > 0 && m_waiting.load() > 0) {
                    Wake();
                }
            } else if (key != kStopKey) {
                Post([this, key, what = events[at].events] { Dispatch(key, what, std::nullopt); });
            }
        }
    } while (ready == kHandedOnAtOnce);
}

void ServerPool::Idle(std::size_t index) noexcept {
    m_turns[index].busy.store(false);
}

bool ServerPool::LeaveToHome(std::size_t home, std::uint64_t key) noexcept {
    auto& turn = m_turns[home];
    if (turn.busy.load()) {
        return false;
    }
    std::uint64_t left = turn.left.load();
    while (!turn.left.compare_exchange_weak(left, left == 0 || left == key ? key : kManyLeft)) {
    }
    return !turn.busy.load();
}

bool ServerPool::RunOneTask(std::size_t index) {
    if (m_queued.load() == 0) {
        return false;
    }
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_tasks.empty()) {
            return false;
        }
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
        m_queued.fetch_sub(1);
    }
    // What is queued behind it runs beside it, on a thread that waits.
    if (m_queued.load() > 0 && m_waiting.load() > 0) {
        Wake();
    }
    Busy(index, 0);
    task();
    Idle(index);
    return true;
}

void ServerPool::Dispatch(std::uint64_t key, std::uint32_t events,
                          std::optional<std::size_t> index) {
    if (key == kWakeKey) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto taken = ::read(m_wake, &count, sizeof count);
        m_wakePending.store(false);
        return;
    }
    if (key == kStopKey) {
        return;
    }
    const bool writes = (key & kWritesBit) != 0;
    key &= ~kWritesBit;
    std::shared_ptr<Watcher> watcher;
    std::size_t home = 0;
    {
        auto& watchers = WatchersOf(key);
        std::lock_guard<std::mutex> lock{watchers.mutex};
        const auto found = watchers.byKey.find(key);
        if (found != watchers.byKey.end()) {
            watcher = found->second.watcher.lock();
            home = found->second.home;
        }
    }
    if (!watcher) {
        return;
    }
    // The home was passed over only because it did not wait: the event is in its set too.
    if (!writes && index && *index != home && LeaveToHome(home, key)) {
        return;
    }
    // A failed or hung-up socket is reported to both registrations: the write fails there too.
    if (writes) {
        watcher->OnWritable();
    } else if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
        watcher->OnReadable();
    }
}

void ServerPool::Join() {
    if (!m_joining.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_stop, &one, sizeof one);
        m_drained.notify_all();
    }
    // A thread added meanwhile is joined too: none is added once m_joining is seen.
    for (std::size_t index = 0;; ++index) {
        std::thread* thread = nullptr;
        {
            std::lock_guard<std::mutex> lock{m_registrations};
            if (index == m_threads.size()) {
                break;
            }
            thread = &m_threads[index];
        }
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) {
            thread->join();
        }
    }
}

// A thread ends only once no other thread runs anything: a task still running may post more,
// and may wait for it.
void ServerPool::Drain() {
    std::unique_lock<std::mutex> lock{m_mutex};
    --m_busy;
    for (;;) {
        if (!m_tasks.empty()) {
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_queued.fetch_sub(1);
            ++m_busy;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            --m_busy;
            continue;
        }
        if (m_busy == 0) {
            m_drained.notify_all();
            return;
        }
        m_drained.wait(lock);
    }
}

std::uint64_t ServerPool::Watch(int descriptor, std::weak_ptr<Watcher> watcher, bool writing) {
    const std::uint64_t key = ++m_nextKey;
    std::lock_guard<std::mutex> registrations{m_registrations};
    const auto fewest = [this] {
        std::size_t home = 0;
        for (std::size_t index = 1; index < m_setCount.load(); ++index) {
            if (m_homed[index].load() < m_homed[home].load()) {
                home = index;
            }
        }
        return home;
    };
    std::size_t home = fewest();
    if (m_homed[home].load() > 0 && AddThreadLocked()) {
        home = m_setCount.load() - 1;
    }
    m_homed[home].fetch_add(1);
    auto& watchers = WatchersOf(key);
    std::lock_guard<std::mutex> lock{watchers.mutex};
    auto& watched = watchers.byKey.emplace(key, Watched{std::move(watcher), descriptor, home, -1})
                        .first->second;
    const std::size_t registered = RegisterAround(home, descriptor, kReadEvents, key);
    if (registered == m_setCount.load() &&
        (!writing || WatchWritesLocked(key, watched, descriptor, true))) {
        return key;
    }
    const int error = errno;
    UnregisterAround(home, descriptor, registered);
    m_homed[home].fetch_sub(1);
    watchers.byKey.erase(key);
    errno = error;
    return 0;
}

bool ServerPool::WatchWrites(std::uint64_t key, int descriptor, bool writing) {
    std::lock_guard<std::mutex> registrations{m_registrations};
    auto& watchers = WatchersOf(key);
    std::lock_guard<std::mutex> lock{watchers.mutex};
    const auto found = watchers.byKey.find(key);
    if (found == watchers.byKey.end()) {
        errno = ENOENT;
        return false;
    }
    return WatchWritesLocked(key, found->second, descriptor, writing);
}

// The registration for reading is exclusive, and an exclusive one cannot be changed: writing is
// watched through a copy of the descriptor, registered the same way.
bool ServerPool::WatchWritesLocked(std::uint64_t key, Watched& watched, int descriptor,
                                   bool writing) {
    if (writing == (watched.writes >= 0)) {
        return true;
    }
    if (!writing) {
        UnregisterAround(watched.home, watched.writes, m_setCount.load());
        ::close(std::exchange(watched.writes, -1));
        return true;
    }
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return false;
    }
    const std::size_t registered =
        RegisterAround(watched.home, copy, kWriteEvents, key | kWritesBit);
    if (registered < m_setCount.load()) {
        const int error = errno;
        UnregisterAround(watched.home, copy, registered);
        ::close(copy);
        errno = error;
        return false;
    }
    watched.writes = copy;
    return true;
}

void ServerPool::Forget(std::uint64_t key, int descriptor) {
    std::lock_guard<std::mutex> registrations{m_registrations};
    auto& watchers = WatchersOf(key);
    std::lock_guard<std::mutex> lock{watchers.mutex};
    const auto found = watchers.byKey.find(key);
    if (found == watchers.byKey.end()) {
        return;
    }
    auto& watched = found->second;
    WatchWritesLocked(key, watched, descriptor, false);
    UnregisterAround(watched.home, descriptor, m_setCount.load());
    m_homed[watched.home].fetch_sub(1);
    watchers.byKey.erase(found);
}

std::size_t ServerPool::RegisterAround(std::size_t home, int descriptor, std::uint32_t events,
                                       std::uint64_t key) {
    const std::size_t sets = m_setCount.load();
    std::size_t registered = 0;
    while (registered < sets &&
           Register(m_sets[(home + registered) % sets], EPOLL_CTL_ADD, descriptor, events, key)) {
        ++registered;
    }
    return registered;
}

void ServerPool::UnregisterAround(std::size_t home, int descriptor, std::size_t registered) {
    const std::size_t sets = m_setCount.load();
    for (std::size_t index = 0; index < registered; ++index) {
        ::epoll_ctl(m_sets[(home + index) % sets], EPOLL_CTL_DEL, descriptor, nullptr);
    }
}

}  // namespace px::com::binding::internal

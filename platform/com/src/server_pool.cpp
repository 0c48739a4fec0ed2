#include "server_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace px::com::binding::internal {

namespace {

constexpr std::uint64_t kWakeKey = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::uint64_t kStopKey = std::numeric_limits<std::uint64_t>::max();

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

std::uint32_t ConnectionEvents(bool writing) {
    return EPOLLIN | EPOLLRDHUP | EPOLLET | (writing ? std::uint32_t{EPOLLOUT} : 0U);
}

}  // namespace

ServerPool::ServerPool(std::size_t threads) {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const auto closeAll = [this] {
        for (const int descriptor : {m_epoll, m_wake, m_stop}) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
    };
    // A posted task wakes one waiter: edge-triggered, each write is one event. The stop stays
    // readable, so that it reaches every thread.
    if (m_epoll < 0 || m_wake < 0 || m_stop < 0 ||
        !Register(m_epoll, EPOLL_CTL_ADD, m_wake, EPOLLIN | EPOLLET, kWakeKey) ||
        !Register(m_epoll, EPOLL_CTL_ADD, m_stop, EPOLLIN, kStopKey)) {
        const int error = errno;
        closeAll();
        errno = error;
        Fail("the server threads cannot wait");
    }
    try {
        m_threads.reserve(threads);
        for (std::size_t index = 0; index < threads; ++index) {
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                ++m_busy;
            }
            try {
                m_threads.emplace_back([this] { Run(); });
            } catch (...) {
                std::lock_guard<std::mutex> lock{m_mutex};
                --m_busy;
                throw;
            }
        }
    } catch (...) {
        Join();
        closeAll();
        throw;
    }
}

ServerPool::~ServerPool() {
    Join();
    // Tasks that came too late to run go while the pool is whole: they may hold connections.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        left.swap(m_tasks);
    }
    left.clear();
    ::close(m_epoll);
    ::close(m_wake);
    ::close(m_stop);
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

void ServerPool::Run() {
    t_pool = this;
    for (;;) {
        if (RunOneTask()) {
            continue;
        }
        if (m_joining.load()) {
            Drain();
            return;
        }
        m_waiting.fetch_add(1);
        if (m_queued.load() > 0 || m_joining.load()) {
            m_waiting.fetch_sub(1);
            continue;
        }
        epoll_event event{};
        const int ready = ::epoll_wait(m_epoll, &event, 1, -1);
        m_waiting.fetch_sub(1);
        if (ready == 1) {
            Dispatch(event.data.u64, event.events);
        }
    }
}

bool ServerPool::RunOneTask() {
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
    task();
    return true;
}

void ServerPool::Dispatch(std::uint64_t key, std::uint32_t events) {
    if (key == kWakeKey) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto taken = ::read(m_wake, &count, sizeof count);
        m_wakePending.store(false);
        return;
    }
    if (key == kStopKey) {
        return;
    }
    std::shared_ptr<Watcher> watcher;
    {
        auto& watchers = WatchersOf(key);
        std::lock_guard<std::mutex> lock{watchers.mutex};
        const auto found = watchers.byKey.find(key);
        if (found != watchers.byKey.end()) {
            watcher = found->second.lock();
        }
    }
    if (!watcher) {
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        watcher->OnWritable();
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        watcher->OnReadable();
    }
}

void ServerPool::Join() {
    if (!m_joining.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_stop, &one, sizeof one);
        m_drained.notify_all();
    }
    for (auto& thread : m_threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
            thread.join();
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
    auto& watchers = WatchersOf(key);
    {
        std::lock_guard<std::mutex> lock{watchers.mutex};
        watchers.byKey.emplace(key, std::move(watcher));
    }
    if (!Register(m_epoll, EPOLL_CTL_ADD, descriptor, ConnectionEvents(writing), key)) {
        const int error = errno;
        std::lock_guard<std::mutex> lock{watchers.mutex};
        watchers.byKey.erase(key);
        errno = error;
        return 0;
    }
    return key;
}

bool ServerPool::WatchWrites(std::uint64_t key, int descriptor, bool writing) {
    return Register(m_epoll, EPOLL_CTL_MOD, descriptor, ConnectionEvents(writing), key);
}

void ServerPool::Forget(std::uint64_t key, int descriptor) {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    auto& watchers = WatchersOf(key);
    std::lock_guard<std::mutex> lock{watchers.mutex};
    watchers.byKey.erase(key);
}

}  // namespace px::com::binding::internal

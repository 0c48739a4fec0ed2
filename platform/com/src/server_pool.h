// The server threads: they run method handlers and read the connections other processes opened to
// call this one. Every thread waits in one epoll set, one event at a time, so that the thread a
// connection's bytes wake is the one that reads them and answers what they ask; a ready event
// that no thread has taken wakes one more waiter, and so does a posted task. A thread busy with a
// slow handler holds nothing else: whatever else is ready goes to the threads that wait.
//
// A connection is registered once, edge-triggered, for reading; for writing only while it has
// bytes waiting that the socket did not take.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace px::com::binding::internal {

class ServerPool {
  public:
    // What a registered descriptor reports to, on a thread of the pool.
    class Watcher {
      public:
        virtual ~Watcher() = default;
        // Bytes arrived, the peer closed its end, or the socket failed.
        virtual void OnReadable() = 0;
        virtual void OnWritable() = 0;
    };

    // Throws std::system_error when the threads' wait cannot be set up.
    explicit ServerPool(std::size_t threads);
    ~ServerPool();
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // Runs the task on one of the threads; one thread that waits is woken for it.
    void Post(std::function<void()> task);
    // Lets the tasks posted and the ones they post run out, then ends every thread. Tasks posted
    // once every thread has ended are dropped.
    void Join();
    // Whether the calling thread is one of this pool's.
    bool RunsThisThread() const noexcept;

    // Registers the descriptor for reading (and writing, if `writing`); 0 when it cannot be. The
    // watcher is told of events while it lives and until Forget.
    std::uint64_t Watch(int descriptor, std::weak_ptr<Watcher> watcher, bool writing);
    // Waits for the socket to take more bytes, or stops waiting for it.
    bool WatchWrites(std::uint64_t key, int descriptor, bool writing);
    // No event of the descriptor reaches its watcher any more; call it before closing it.
    void Forget(std::uint64_t key, int descriptor);

  private:
    void Run();
    // Takes one queued task and runs it; false when none was queued.
    bool RunOneTask();
    void Dispatch(std::uint64_t key, std::uint32_t events);
    void Wake();
    // After Join: the thread runs what is left, then ends once no thread is busy.
    void Drain();

    int m_epoll{-1};
    // Wakes one waiting thread for posted tasks, edge-triggered.
    int m_wake{-1};
    // Readable from Join on: every waiting thread sees it.
    int m_stop{-1};

    std::mutex m_mutex;
    std::condition_variable m_drained;
    std::deque<std::function<void()>> m_tasks;
    std::atomic<std::size_t> m_queued{0};
    std::atomic<std::size_t> m_waiting{0};
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_joining{false};
    // Threads that have not yet entered their last phase, or run a task in it; under m_mutex.
    std::size_t m_busy{0};

    // The watchers by key, spread over locks of their own: the threads that take the events of
    // different connections meet on no common lock.
    struct alignas(64) Watchers {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, std::weak_ptr<Watcher>> byKey;
    };
    static constexpr std::size_t kWatcherShards = 32;
    Watchers& WatchersOf(std::uint64_t key) noexcept { return m_watchers[key % kWatcherShards]; }
    std::array<Watchers, kWatcherShards> m_watchers;
    std::atomic<std::uint64_t> m_nextKey{0};

    std::vector<std::thread> m_threads;
};

}  // namespace px::com::binding::internal

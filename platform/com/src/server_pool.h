// The server threads: they run method handlers and read the connections other processes opened to
// call this one. Each thread waits in an epoll set of its own, one event at a time, and answers
// what it read itself. A connection has a home thread (the one with the fewest connections when
// it came) and is registered in every thread's set, exclusively, in turn from its home's: the
// kernel hands its bytes to the first thread in that order that waits. So a peer's requests wake
// the same thread while that thread waits, as a thread of its own would, and go to the next
// waiting thread while it is busy: a thread held by a slow handler holds nothing else. A busy
// thread finds such an event later, with nothing left for it to read. A posted task wakes one
// thread that waits; the stop, every thread.
//
// A thread that many peers wake in turn costs each of them far more than a thread one peer wakes
// (the scheduler cannot keep it beside its wakers): the pool starts with a few threads and adds
// one, up to its most, for a connection that comes while every thread is home to one already.
//
// An event that comes while the home thread is between two calls (it has answered and goes back to
// wait) is put into the home's set as well as handed to the next waiting thread. That thread leaves
// it to the home, which takes it as soon as it waits: the peer's requests stay with one thread,
// and the home does not find the event again once the other has read the bytes. A home that runs
// something else first hands what was left to it to the other threads.
//
// A connection is registered once, edge-triggered, for reading. For writing, a copy of its
// descriptor is registered the same way, only while it has bytes waiting that the socket did not
// take.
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
#include <optional>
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

    // Starts `threads` threads, and adds threads up to `most` as connections come (never fewer
    // than `threads`). Throws std::system_error when the threads' wait cannot be set up.
    explicit ServerPool(std::size_t threads, std::size_t most = 0);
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

    // Registers the descriptor for reading (and writing, if `writing`); 0 when it cannot be (errno
    // says why). The watcher is told of events while it lives and until Forget.
    std::uint64_t Watch(int descriptor, std::weak_ptr<Watcher> watcher, bool writing);
    // Waits for the socket to take more bytes, or stops waiting for it; false when it cannot
    // (errno says why).
    bool WatchWrites(std::uint64_t key, int descriptor, bool writing);
    // No event of the descriptor reaches its watcher any more; call it before closing it.
    void Forget(std::uint64_t key, int descriptor);

  private:
    void Run(std::size_t index);
    // The thread is about to run a task or the watcher of `taken` (0: none): what was left to it
    // that it has not taken goes to the other threads.
    void Busy(std::size_t index, std::uint64_t taken);
    // The thread runs nothing until it waits again.
    void Idle(std::size_t index) noexcept;
    // Whether a thread that is not the connection's home leaves the event to the home: true when
    // the home goes back to wait and will find the event in its set.
    bool LeaveToHome(std::size_t home, std::uint64_t key) noexcept;
    // One more thread, with a set of its own that every connection is registered with; false
    // when none can be added (the pool stops, or is at its most, or the system refuses).
    bool AddThreadLocked();
    // Takes one queued task and runs it; false when none was queued.
    bool RunOneTask(std::size_t index);
    // `index`: the thread whose set reported the event, which may leave it to the connection's
    // home; none for an event taken out of a set already.
    void Dispatch(std::uint64_t key, std::uint32_t events, std::optional<std::size_t> index);
    void Wake();
    struct Watched;
    // Under m_registrations and the lock of the watcher's shard.
    bool WatchWritesLocked(std::uint64_t key, Watched& watched, int descriptor, bool writing);
    // Registers the descriptor with every thread exclusively, the home thread first: how many
    // took it (all but on failure, errno saying why).
    std::size_t RegisterAround(std::size_t home, int descriptor, std::uint32_t events,
                               std::uint64_t key);
    // Undoes the first `registered` of those registrations.
    void UnregisterAround(std::size_t home, int descriptor, std::size_t registered);
    // Closes what the pool waits with, once its threads have ended.
    void Release();
    // After Join: the thread runs what is left, then ends once no thread is busy.
    void Drain();

    const std::size_t m_most;
    // Each thread's epoll set, by the thread's index; the first m_setCount are in use.
    std::unique_ptr<int[]> m_sets;
    std::atomic<std::size_t> m_setCount{0};
    // How many connections each thread is home to.
    std::unique_ptr<std::atomic<std::size_t>[]> m_homed;
    // What other threads see of a thread, by its index.
    struct alignas(64) Turn {
        // Runs a watcher or a task: an event left to it could wait for that to end.
        std::atomic<bool> busy{false};
        // The key of the one connection whose event was left to it since it last became busy,
        // kManyLeft for more than one, 0 for none.
        std::atomic<std::uint64_t> left{0};
    };
    std::unique_ptr<Turn[]> m_turns;
    // Held while a descriptor is registered or forgotten and while a thread is added: what every
    // connection is registered with, and the threads.
    std::mutex m_registrations;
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
    struct Watched {
        std::weak_ptr<Watcher> watcher;
        int descriptor{-1};
        std::size_t home{0};
        // The copy of the descriptor registered for writing; -1 while the connection does not
        // wait to write.
        int writes{-1};
    };
    struct alignas(64) Watchers {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, Watched> byKey;
    };
    static constexpr std::size_t kWatcherShards = 32;
    Watchers& WatchersOf(std::uint64_t key) noexcept { return m_watchers[key % kWatcherShards]; }
    std::array<Watchers, kWatcherShards> m_watchers;
    std::atomic<std::uint64_t> m_nextKey{0};

    // Reserved for the most: a thread keeps its place while others are added.
    std::vector<std::thread> m_threads;
};

}  // namespace px::com::binding::internal

// The thread that reads the connections this process opened while no caller does. A connection a
// caller reads is taken out of its set of descriptors, so that the caller's replies do not wake
// this thread as well; it goes back in once no caller reads it any more, found at the next tick
// (every kRewatchPeriod while any connection is out) after a whole period without a caller's
// read, or at once when another call waits on it without reading. Bytes that come meanwhile are
// read by the caller, or when it goes back in.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "server_pool.h"

namespace px::com::binding::internal {

class Connection;

inline constexpr std::chrono::milliseconds kRewatchPeriod{1};

class Replies {
  public:
    // Throws std::system_error when the thread's wait cannot be set up.
    Replies();
    ~Replies();
    Replies(const Replies&) = delete;
    Replies& operator=(const Replies&) = delete;

    ServerPool& Pool() noexcept { return m_pool; }
    // The connection is out of the set: it goes back in at a tick at which no caller reads it.
    void WatchLater(std::weak_ptr<Connection> connection);
    // Ends the thread; the connections must be closed already.
    void Join();

  private:
    class Tick;
    void OnTick();

    ServerPool m_pool{1};
    int m_timer{-1};
    std::shared_ptr<Tick> m_tick;
    std::mutex m_mutex;
    std::vector<std::weak_ptr<Connection>> m_later;
};

}  // namespace px::com::binding::internal

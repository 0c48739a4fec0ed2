// The process's communication runtime: the client pool (find and receive handlers), the server
// pool (method handlers) and the discovery. It is built before any proxy or skeleton and
// destroyed after the last of them.
#pragma once

#include <memory>
#include <string>

namespace px::com::runtime {

class Component_singleton {
  public:
    // trace: log a JSON record of every service event (offers, finds, subscriptions, failed
    // calls), not only of failures. configuration: reserved, empty.
    Component_singleton(bool trace, std::string configuration);
    ~Component_singleton();
    Component_singleton(const Component_singleton&) = delete;
    Component_singleton& operator=(const Component_singleton&) = delete;
};

// Stand-in for another process on the same machine, for tests: proxies, skeletons and searches
// created while a Scope of it is active on the creating thread run their handlers on this
// peer's own pools, as they would in a process of their own. Messages between the peer and the
// rest of the process still travel encoded.
class Peer_process {
  public:
    explicit Peer_process(std::size_t clientThreads = 2, std::size_t serverThreads = 4);
    // Every object created in the peer must be gone first.
    ~Peer_process();
    Peer_process(const Peer_process&) = delete;
    Peer_process& operator=(const Peer_process&) = delete;

    class Scope {
      public:
        explicit Scope(Peer_process& peer);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        void* m_previous;
    };

    struct Pools;

  private:
    std::unique_ptr<Pools> m_pools;
};

}  // namespace px::com::runtime

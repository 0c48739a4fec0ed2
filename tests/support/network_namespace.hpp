// Network namespaces for tests and benchmarks that send and receive on real interfaces without
// touching the machine's own network. A namespace is anonymous and held by this process only: it
// goes with the last object (or process inside it) that refers to it, also when a test fails or
// crashes, and namespaces of tests running in parallel never meet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/frame_receiver.hpp"

namespace tdia::test {

// Call first thing in main, while the process has a single thread. Where this process may not
// create network namespaces (not root), it moves into a user namespace of its own in which it
// may, when the kernel allows that.
void PrepareNetworkNamespaces();

// Why network namespaces cannot be used here, or nothing when they can.
std::optional<std::string> NetworkNamespacesUnavailable();

class NetworkNamespace {
  public:
    // A new namespace with nothing but its loopback device, which is down.
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    // A path that names this namespace to other programs (`ip link set ... netns <path>`).
    std::string Path() const;

    // Runs the program inside the namespace and answers its standard output; throws when it
    // cannot be run or ends with another status than 0.
    std::string Run(const std::vector<std::string>& command) const;
    // Writes a setting below /proc/sys/net as this namespace has it, for example
    // "ipv6/conf/eth0/accept_dad".
    void SetNetSetting(const std::string& path, const std::string& value) const;

    // Moves the calling thread into the namespace until the scope ends. Sockets created and
    // threads and processes started meanwhile belong to it.
    class Scope {
      public:
        explicit Scope(const NetworkNamespace& into);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        int m_previous;
    };

  private:
    int m_fd;
};

// A sender's namespace and a receiver's namespace joined by a veth pair, as a node and its
// in-vehicle network: the sender's end carries the given name and unique-local address, the
// receiver's end is "eth0". Both ends are up and take multicast when the constructor returns.
// With an empty interface name the sender's namespace stays without any interface.
class FrameNetwork {
  public:
    static constexpr const char* kReceiverInterface = "eth0";

    FrameNetwork(std::string senderInterface, const std::string& sourceAddress);

    // A receiver of the group and port on the in-vehicle side, or on the sender's own end (where
    // it gets what loops back to the sending host).
    std::unique_ptr<FrameReceiver> NetworkReceiver(const std::string& group,
                                                   std::uint16_t port) const;
    std::unique_ptr<FrameReceiver> SenderSideReceiver(const std::string& group,
                                                      std::uint16_t port) const;

    // Removes or restores the route that multicast frames leave the sender's end by.
    void RemoveSenderMulticastRoute();
    void RestoreSenderMulticastRoute();

    NetworkNamespace sender;
    NetworkNamespace receiver;
    const std::string senderInterface;
};

}  // namespace tdia::test

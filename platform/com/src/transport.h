// The cross-process transport: SOME/IP messages between the runtimes of one user's processes
// over local stream sockets, and the discovery of each other's offers over the same
// connections.
//
// Every runtime listens on "<pid>.sock" in a runtime directory private to the user and connects
// to the sockets of the runtimes already there; a runtime that is connected to connects back.
// Each pair of runtimes thus holds two connections, one opened by each: over the one a runtime
// opened go its calls and subscriptions, and come the other's offers, withdrawals, replies and
// notifications. Over each connection both sides first say who they are. A connection that ends
// takes its peer's offers, or its subscriptions, with it. Peers of another user are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "px/com/binding/binding.h"
#include "px/com/binding/testing.h"

namespace px::com::binding::internal {

class Registry;
struct Pools;

class Transport {
  public:
    // Starts listening and connects to the runtimes already there; nothing when the platform
    // setting turns cross-process communication off or the directory is not safe to use.
    // The connections other runtimes open are read on the server pool, whose threads answer the
    // requests they read.
    static std::unique_ptr<Transport> Start(Registry& registry, Pools& pools);
    // Closes every connection: peers see this process's offers withdrawn.
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Offers and withdrawals of this process's server ports, passed on to every peer.
    void Announce(std::uint16_t number, const std::string& service, const std::string& instance,
                  std::uint32_t descriptionWord);
    void Withdraw(std::uint16_t number);

    // Before an offer: 0 once this process holds the instance, else the process that offers it
    // already (-1: one whose number is not known here). A process holds its instances until it
    // releases them or ends.
    long Claim(const std::string& service, const std::string& instance);
    void Release(const std::string& service, const std::string& instance);

    const std::string& Directory() const noexcept;

    // What the peers and sessions hold for clients now.
    testing::HeldClients HeldClients() const;

    struct Impl;

  private:
    explicit Transport(std::shared_ptr<Impl> impl);
    // Shared with the connections, whose handlers may still run on the pools as it goes.
    std::shared_ptr<Impl> m_impl;
};

// The platform setting naming the runtime directory, or "off".
inline constexpr const char* kDirectorySetting = "TDIA_COM_DIR";
// No message may be larger than this; a peer that sends one is disconnected.
inline constexpr std::size_t kMaxMessageSize = 1U << 20U;
// What the messages that have begun and not yet ended may hold together, over every connection:
// a connection whose message would take more is disconnected.
inline constexpr std::size_t kMaxUnfinishedBytes = 32U << 20U;
// No connection may leave more than this waiting to be sent to it, a few of the largest messages;
// a peer that does is disconnected.
inline constexpr std::size_t kMaxQueuedBytes = 4U << 20U;
// What one peer may hold in this process: a peer over either is disconnected.
inline constexpr std::size_t kMaxOffersPerPeer = 1024;
inline constexpr std::size_t kMaxSubscriptionsPerConnection = 65536;

}  // namespace px::com::binding::internal

// The deployment file: which service interfaces and instances the process reaches, or offers, over
// SOME/IP on the network instead of through the local transport, and with which identifiers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace px::com::network {

enum class Protocol { kUdp, kTcp };

// One event or field notifier of an instance on the network.
struct EventDeployment {
    std::uint16_t eventId{0};
    std::uint16_t eventgroupId{0};
    // A field: its last value goes to every new subscriber.
    bool field{true};
};

// One service interface and instance.
struct ServiceDeployment {
    std::string interface;
    std::string instance;
    bool someip{false};
    std::uint16_t serviceId{0};
    std::uint16_t instanceId{0};
    std::uint8_t majorVersion{1};
    std::uint32_t minorVersion{0};
    Protocol protocol{Protocol::kUdp};
    // The address of the node that offers the instance; empty: this node.
    std::string address;
    // The port the offering side listens on.
    std::uint16_t port{0};
    // Method identifiers on the network by the identifier of the interface description; a
    // method not listed keeps its identifier.
    std::map<std::uint16_t, std::uint16_t> methods;
    // Events by the identifier of the interface description; an event not listed is the event
    // 0x8000 plus that identifier in the eventgroup of that identifier plus one.
    std::map<std::uint16_t, EventDeployment> events;
    // How long a call of this process to the instance waits for its answer before it fails, in
    // milliseconds; 0: until the instance is lost. Over UDP a lost request or response leaves
    // no other trace, so a call there waits 5 s by default; over TCP the connection reports a
    // lost peer, and a call waits as long as through the local transport, without a bound.
    std::uint32_t callTimeoutMs{0};

    std::uint16_t NetworkMethod(std::uint16_t local) const;
    std::optional<std::uint16_t> LocalMethod(std::uint16_t network) const;
    EventDeployment NetworkEvent(std::uint16_t local) const;
    std::optional<std::uint16_t> LocalEvent(std::uint16_t network) const;
};

struct Deployment {
    // The address of this node on the network.
    std::string unicast;
    std::string netmask{"255.255.255.0"};
    // The high byte of this node's SOME/IP client identifiers, which must differ between the
    // nodes of one network; 0: the last byte of the unicast address (1 if that is 0).
    std::uint8_t diagnosisAddress{0};
    std::string sdMulticast{"224.244.224.245"};
    std::uint16_t sdPort{30490};
    // Time to live of the offers sent, in seconds: a peer that stops sending them is lost after
    // this long.
    std::uint32_t sdTtl{3};
    // The name of this process's vsomeip application.
    std::string application{"tdia"};
    // The application that hosts the routing manager; empty: this process.
    std::string routingManager;
    // Prefix of vsomeip's local sockets, which the processes of one routing manager share.
    std::string localNetwork{"tdia-vsomeip"};
    // vsomeip's own log on standard error: empty for none, else its level.
    std::string stackLog;
    // The largest SOME/IP message, header included, that a TCP peer may send this node: the
    // stack sizes a connection's receive buffer by the length a peer announces, and closes a
    // connection that announces more. 64 KiB holds every message a UDP datagram can carry.
    std::uint32_t maxTcpMessage{65536};
    std::vector<ServiceDeployment> services;

    // The entry of the interface and instance, or null: reached through the local transport.
    const ServiceDeployment* Find(std::string_view interface, std::string_view instance) const;
    bool AnyOnNetwork() const;
    // The diagnosis address in use: the one given, else derived from the unicast address.
    std::uint8_t DiagnosisAddress() const;
};

// A deployment file that cannot be used; what() is one line naming the entry and the fault.
class DeploymentError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The service identifier of an interface that the deployment leaves out: derived from the
// interface's fully qualified name, never 0x0000, 0xFFFE or 0xFFFF.
std::uint16_t DefaultServiceId(std::string_view interface);

// Throws DeploymentError.
Deployment ParseDeployment(std::string_view text);
Deployment LoadDeployment(const std::string& path);

// The platform setting naming the deployment file.
inline constexpr const char* kDeploymentSetting = "TDIA_COM_DEPLOYMENT";

}  // namespace px::com::network

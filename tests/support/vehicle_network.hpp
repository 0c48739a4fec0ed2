// Two network namespaces joined by a veth pair, as this node and another ECU on the vehicle
// network, each end with an IPv4 address and the route that SOME/IP service discovery's multicast
// leaves by. Call PrepareNetworkNamespaces first (support/network_namespace.hpp).
#pragma once

#include <string>

#include "support/network_namespace.hpp"

namespace tdia::test {

class VehicleNetwork {
  public:
    static constexpr const char* kApplicationAddress = "10.77.0.1";
    static constexpr const char* kEcuAddress = "10.77.0.2";

    // The application's end is "veth-app", the ECU's "veth-ecu".
    VehicleNetwork();
    // The same with other addresses (a /24 each), such as those of the example deployments.
    VehicleNetwork(const std::string& applicationAddress, const std::string& ecuAddress);

    // The ECU's end of the link goes down or comes back up.
    void SetEcuLink(bool up);

    NetworkNamespace application;
    NetworkNamespace ecu;
};

}  // namespace tdia::test

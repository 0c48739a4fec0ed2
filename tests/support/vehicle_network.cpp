#include "support/vehicle_network.hpp"

namespace tdia::test {

namespace {

void Configure(const NetworkNamespace& side, const std::string& device,
               const std::string& address) {
    side.Run({"ip", "link", "set", "lo", "up"});
    side.Run({"ip", "addr", "add", address + "/24", "dev", device});
    side.Run({"ip", "link", "set", device, "up"});
    side.Run({"ip", "route", "add", "224.0.0.0/4", "dev", device});
}

}  // namespace

VehicleNetwork::VehicleNetwork() : VehicleNetwork{kApplicationAddress, kEcuAddress} {}

VehicleNetwork::VehicleNetwork(const std::string& applicationAddress,
                               const std::string& ecuAddress) {
    application.Run({"ip", "link", "add", "veth-app", "type", "veth", "peer", "name", "veth-ecu",
                     "netns", ecu.Path()});
    Configure(application, "veth-app", applicationAddress);
    Configure(ecu, "veth-ecu", ecuAddress);
}

void VehicleNetwork::SetEcuLink(bool up) {
    ecu.Run({"ip", "link", "set", "veth-ecu", up ? "up" : "down"});
}

}  // namespace tdia::test

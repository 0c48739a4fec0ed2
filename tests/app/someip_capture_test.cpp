// What the SOME/IP binding sends on the vehicle network, as a third party reads it: the traffic
// between this process (the application's side) and a simulated ECU in two network namespaces
// is captured on the application's end of the link and decoded by Wireshark's SOME/IP and
// SOME/IP-SD dissectors (tshark). Every offer, subscription and its acknowledgement, request,
// response and notification must be read with the identifiers, versions and ports the deployment
// gives, and the payloads as they were sent.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "peer/vehicle_services.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/isolation.hpp"
#include "support/network_client.hpp"
#include "support/network_namespace.hpp"
#include "support/network_sides.hpp"
#include "support/packet_capture.hpp"
#include "support/process.hpp"
#include "support/someip_dissection.hpp"
#include "support/vehicle_network.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tdia::test::ChildProcess;
using tdia::test::InfoWithVin;
using tdia::test::VehicleNetwork;

constexpr const char* kImmobilizer = "zul::services::immobilizer::Immobilizer";
constexpr const char* kDistance = "zul::services::distance::Distance";

// Both sides list the same services with identifiers other than the defaults: the immobilizer
// over UDP as service 0x4EA1, instance 3, version 2.7, its Get of "info" as method 0x0031 and
// "info" itself as event 0x8123 of eventgroup 0x0041; the distance service over TCP as 0x1D15,
// instance 1, with the default method, event and eventgroup (0x0000, 0x8000, 0x0001).
std::string Deployment(const std::string& address, const std::string& name) {
    return R"({"unicast": ")" + address + R"(", "application": ")" + name +
           R"(", "local_network": ")" + name + R"(",
      "service_discovery": {"multicast": "224.244.224.245", "port": 30490, "ttl": 2},
      "services": [
        {"interface": "zul::services::immobilizer::Immobilizer", "instance": "1",
         "binding": "someip", "service_id": "0x4EA1", "instance_id": 3,
         "major_version": 2, "minor_version": 7, "address": ")" +
           std::string{VehicleNetwork::kEcuAddress} + R"(", "port": 30502,
         "methods": {"0": "0x0031", "1": "0x0032"},
         "events": {"0": {"event_id": "0x8123", "eventgroup_id": "0x0041"}}},
        {"interface": "zul::services::distance::Distance", "instance": "1",
         "binding": "someip", "service_id": "0x1D15", "instance_id": 1,
         "address": ")" +
           std::string{VehicleNetwork::kEcuAddress} + R"(", "protocol": "tcp", "port": 30505}
      ]})";
}

// The simulated ECU: "immobilizer <vin>" offers the immobilizer with that VIN, or changes the VIN
// of the one offered; "distance <mileage>" the same for the distance service. Each command is
// answered with a line "ok <command>".
int RunEcu() {
    px::com::runtime::Component_singleton runtime{false, ""};
    std::unique_ptr<tdia::peer::Immobilizer> immobilizer;
    std::unique_ptr<tdia::peer::Distance> distance;
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        if (line.rfind("immobilizer ", 0) == 0) {
            if (!immobilizer) {
                immobilizer = std::make_unique<tdia::peer::Immobilizer>();
            }
            immobilizer->SetVin(line.substr(12));
            immobilizer->Offer();
        } else if (line.rfind("distance ", 0) == 0) {
            const auto mileage = std::stoull(line.substr(9));
            if (!distance) {
                distance = std::make_unique<tdia::peer::Distance>();
            }
            distance->SetMileage(mileage);
            distance->Offer();
        }
        std::cout << "ok " << line << std::endl;
    }
    return 0;
}

// The distance service's field "distances" holding one element of type 3 with the mileage: the
// vector's length (26), the record's (22), element type 3 (tag 0x2000), the value as 64 bits
// (tag 0x3001), qualifier 0 (tag 0x2003).
Bytes DistancesWithMileage(std::uint8_t high, std::uint8_t low) {
    return {0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x16, 0x20, 0x00,
            0x00, 0x00, 0x00, 0x03, 0x30, 0x01, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, high, low,  0x20, 0x03, 0x00, 0x00, 0x00, 0x00};
}

std::string Hex(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

class SomeipCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        if (!tdia::test::OnPath("tshark")) {
            GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
        }
        m_network = std::make_unique<VehicleNetwork>();
    }

    std::unique_ptr<ChildProcess> StartEcu() {
        return tdia::test::StartEcuProcess(
            m_network->ecu,
            m_dir.Write("ecu.json", Deployment(VehicleNetwork::kEcuAddress, "ecu-" + Unique())));
    }

    void StartRuntime() {
        m_runtime = tdia::test::StartRuntimeIn(
            m_network->application,
            m_dir.Write("application.json",
                        Deployment(VehicleNetwork::kApplicationAddress, "app-" + Unique())));
    }

    static std::string Unique() { return std::to_string(::getpid()); }
    // The ECU is killed outright when a test ends: its stack cannot clean up after itself.
    tdia::test::StackFilesRemoved m_ecuFiles{"ecu-" + Unique()};

    tdia::test::TempDir m_dir;
    std::unique_ptr<VehicleNetwork> m_network;
    std::unique_ptr<px::com::runtime::Component_singleton> m_runtime;
};

TEST_F(SomeipCaptureTest, WiresharkReadsEveryMessageWithTheDeploymentsIdentifiers) {
    tdia::test::PacketCapture capture{m_network->application, "veth-app"};
    auto ecu = StartEcu();
    StartRuntime();
    const std::string firstVin = "WVWZZZ1JZXW000001";
    const std::string secondVin = "WVWZZZ1JZXW000002";

    tdia::test::FoundOffers immobilizers;
    tdia::test::FoundOffers distances;
    auto findImmobilizer = immobilizers.Search(kImmobilizer);
    auto findDistance = distances.Search(kDistance);
    ASSERT_TRUE(ecu->Command("immobilizer " + firstVin, "ok immobilizer " + firstVin));
    ASSERT_TRUE(ecu->Command("distance 4660", "ok distance 4660"));
    const auto immobilizerOffers = immobilizers.WaitFor(1);
    const auto distanceOffers = distances.WaitFor(1);
    ASSERT_EQ(immobilizerOffers.size(), 1U) << ecu->Stderr();
    ASSERT_EQ(distanceOffers.size(), 1U) << ecu->Stderr();

    // Each field subscribed to (its value arrives first), got, and changed.
    auto immobilizerPort =
        px::com::binding::ClientPort::Create(immobilizerOffers[0].endpoint, 0x20002);
    auto distancePort = px::com::binding::ClientPort::Create(distanceOffers[0].endpoint, 0x20002);
    {
        tdia::test::Samples info{immobilizerPort, 0};
        tdia::test::Samples mileage{distancePort, 0};
        ASSERT_TRUE(info.WaitFor(InfoWithVin(firstVin))) << ecu->Stderr();
        ASSERT_TRUE(mileage.WaitFor(DistancesWithMileage(0x12, 0x34))) << ecu->Stderr();
        ASSERT_TRUE(info.WaitAcknowledged());
        ASSERT_TRUE(mileage.WaitAcknowledged());
        EXPECT_EQ(tdia::test::CallAndWait(*immobilizerPort, 0, {}),
                  (tdia::test::RawReply{0, InfoWithVin(firstVin)}));
        EXPECT_EQ(tdia::test::CallAndWait(*distancePort, 0, {}),
                  (tdia::test::RawReply{0, DistancesWithMileage(0x12, 0x34)}));
        ASSERT_TRUE(ecu->Command("immobilizer " + secondVin, "ok immobilizer " + secondVin));
        ASSERT_TRUE(ecu->Command("distance 22136", "ok distance 22136"));
        ASSERT_TRUE(info.WaitFor(InfoWithVin(secondVin))) << ecu->Stderr();
        ASSERT_TRUE(mileage.WaitFor(DistancesWithMileage(0x56, 0x78))) << ecu->Stderr();
    }
    findImmobilizer->Stop();
    findDistance->Stop();
    capture.Stop();

    const auto pcap = m_dir.Path() + "/capture.pcap";
    capture.WritePcap(pcap);
    const auto dissection =
        tdia::test::Dissect(pcap, {{"udp", 30490}, {"udp", 30502}, {"tcp", 30505}});
    for (const auto& fault : dissection.faults) {
        ADD_FAILURE() << fault;
    }

    // Service discovery: what each side looks for, offers, subscribes to and acknowledges.
    using Group = std::tuple<std::uint16_t, std::uint16_t, std::uint8_t, std::uint16_t>;
    std::set<Group> offered;
    std::set<Group> subscribed;
    std::set<Group> acknowledged;
    std::uint16_t notifiedUdpPort = 0;
    std::uint16_t notifiedTcpPort = 0;
    for (const auto& message : dissection.messages) {
        if (message.service != 0xFFFF) {
            continue;
        }
        EXPECT_EQ(message.method, 0x8100);
        EXPECT_EQ(message.transport, "udp");
        EXPECT_EQ(message.sourcePort, 30490);
        EXPECT_EQ(message.destinationPort, 30490);
        const bool fromApplication = message.source == VehicleNetwork::kApplicationAddress;
        for (const auto& entry : message.entries) {
            SCOPED_TRACE("frame " + std::to_string(message.frame) + ", entry type " +
                         std::to_string(entry.type) + " of service " + Hex(entry.service));
            const bool immobilizer = entry.service == 0x4EA1;
            EXPECT_TRUE(immobilizer || entry.service == 0x1D15);
            EXPECT_EQ(entry.instance, immobilizer ? 0x0003 : 0x0001);
            EXPECT_EQ(entry.majorVersion, immobilizer ? 2 : 1);
            const Group group{entry.service, entry.instance, entry.majorVersion, entry.eventgroup};
            switch (entry.type) {
                case 0x00:  // find, for any minor version (none when an offer came first)
                    EXPECT_TRUE(fromApplication);
                    EXPECT_EQ(entry.minorVersion, 0xFFFFFFFFU);
                    break;
                case 0x01:  // offer, with the endpoint the deployment gives
                    EXPECT_FALSE(fromApplication);
                    EXPECT_EQ(entry.minorVersion, immobilizer ? 7U : 0U);
                    EXPECT_EQ(entry.ttl, 2U);
                    EXPECT_EQ(entry.options,
                              (std::vector<tdia::test::SdOption>{
                                  immobilizer ? tdia::test::SdOption{"10.77.0.2", 0x11, 30502}
                                              : tdia::test::SdOption{"10.77.0.2", 0x06, 30505}}));
                    offered.insert(group);
                    break;
                case 0x06:  // subscribe (a time to live of 0 stops it)
                    EXPECT_TRUE(fromApplication);
                    EXPECT_EQ(entry.eventgroup, immobilizer ? 0x0041 : 0x0001);
                    ASSERT_EQ(entry.options.size(), 1U);
                    EXPECT_EQ(entry.options[0].address, "10.77.0.1");
                    EXPECT_EQ(entry.options[0].protocol, immobilizer ? 0x11 : 0x06);
                    (immobilizer ? notifiedUdpPort : notifiedTcpPort) = entry.options[0].port;
                    if (entry.ttl != 0) {
                        EXPECT_EQ(entry.ttl, 2U);
                        subscribed.insert(group);
                    }
                    break;
                case 0x07:  // acknowledged; with a time to live of 0 refused, as a TCP
                            // subscription is while its connection is not up yet (the stack
                            // subscribes again)
                    EXPECT_FALSE(fromApplication);
                    EXPECT_EQ(entry.eventgroup, immobilizer ? 0x0041 : 0x0001);
                    if (entry.ttl != 0) {
                        EXPECT_EQ(entry.ttl, 2U);
                        acknowledged.insert(group);
                    }
                    break;
                default:
                    ADD_FAILURE() << "unexpected entry";
            }
        }
    }
    const std::set<Group> services{{0x4EA1, 0x0003, 2, 0}, {0x1D15, 0x0001, 1, 0}};
    const std::set<Group> groups{{0x4EA1, 0x0003, 2, 0x0041}, {0x1D15, 0x0001, 1, 0x0001}};
    EXPECT_EQ(offered, services);
    EXPECT_EQ(subscribed, groups);
    EXPECT_EQ(acknowledged, groups);

    // The Gets, their responses and the notifications, each over the deployment's protocol and
    // port, with the method and event identifiers and the interface version it gives.
    std::vector<Bytes> infoNotifications;
    std::vector<Bytes> distanceNotifications;
    std::map<std::uint16_t, const tdia::test::DissectedMessage*> requests;
    std::map<std::uint16_t, Bytes> responses;
    for (const auto& message : dissection.messages) {
        if (message.service == 0xFFFF) {
            continue;
        }
        SCOPED_TRACE("frame " + std::to_string(message.frame));
        const bool immobilizer = message.service == 0x4EA1;
        EXPECT_TRUE(immobilizer || message.service == 0x1D15);
        EXPECT_EQ(message.transport, immobilizer ? "udp" : "tcp");
        const std::uint16_t port = immobilizer ? 30502 : 30505;
        EXPECT_EQ(message.protocolVersion, 0x01);
        EXPECT_EQ(message.interfaceVersion, immobilizer ? 2 : 1);
        EXPECT_EQ(message.returnCode, 0x00);
        EXPECT_EQ(message.length, 8 + message.payload.size());
        const bool toEcu = message.destination == VehicleNetwork::kEcuAddress;
        switch (message.messageType) {
            case 0x00:  // the Get of the field
                EXPECT_TRUE(toEcu);
                EXPECT_EQ(message.destinationPort, port);
                EXPECT_EQ(message.method, immobilizer ? 0x0031 : 0x0000);
                EXPECT_TRUE(message.payload.empty());
                EXPECT_TRUE(requests.emplace(message.service, &message).second)
                    << "a second request";
                break;
            case 0x80: {
                EXPECT_FALSE(toEcu);
                EXPECT_EQ(message.sourcePort, port);
                const auto request = requests.find(message.service);
                ASSERT_NE(request, requests.end()) << "a response before its request";
                EXPECT_EQ(message.method, request->second->method);
                EXPECT_EQ(message.client, request->second->client);
                EXPECT_EQ(message.session, request->second->session);
                EXPECT_EQ(message.destinationPort, request->second->sourcePort);
                EXPECT_TRUE(responses.emplace(message.service, message.payload).second);
                break;
            }
            case 0x02: {
                EXPECT_FALSE(toEcu);
                EXPECT_EQ(message.sourcePort, port);
                EXPECT_EQ(message.destinationPort, immobilizer ? notifiedUdpPort : notifiedTcpPort);
                EXPECT_EQ(message.method, immobilizer ? 0x8123 : 0x8000);
                auto& notifications = immobilizer ? infoNotifications : distanceNotifications;
                // A field's value sent again unchanged (the subscription renewed) is allowed.
                if (notifications.empty() || notifications.back() != message.payload) {
                    notifications.push_back(message.payload);
                }
                break;
            }
            default:
                ADD_FAILURE() << "unexpected message type "
                              << static_cast<int>(message.messageType);
        }
    }
    EXPECT_EQ(responses,
              (std::map<std::uint16_t, Bytes>{{0x4EA1, InfoWithVin(firstVin)},
                                              {0x1D15, DistancesWithMileage(0x12, 0x34)}}));
    EXPECT_EQ(infoNotifications,
              (std::vector<Bytes>{InfoWithVin(firstVin), InfoWithVin(secondVin)}));
    EXPECT_EQ(distanceNotifications, (std::vector<Bytes>{DistancesWithMileage(0x12, 0x34),
                                                         DistancesWithMileage(0x56, 0x78)}));
}

}  // namespace

// The dissection reads the addresses of IPv4 and IPv6 frames alike: a capture of raw IP packets
// (link type 101) with a request of service 0x4EA1 to UDP port 30502 over each. Checksums are
// left zero: nothing here reads them.
TEST(SomeipDissectionTest, ReadsTheAddressesOfIPv4AndIPv6Frames) {
    if (!tdia::test::OnPath("tshark")) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    struct Frame {
        Bytes ip;  // the IP header, up to the UDP header
        std::uint16_t sourcePort;
        std::uint16_t method;
        std::string source;
        std::string destination;
    };
    const std::vector<Frame> frames{
        {{0x45, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,  // IPv4, UDP
          10,   0,    3,    1,    10,   0,    3,    2},
         40000,
         0x0031,
         "10.0.3.1",
         "10.0.3.2"},
        {{0x60, 0x00, 0x00, 0x00, 0x00, 0x1A, 0x11, 0x40,  // IPv6, UDP
          0xFD, 0x00, 0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0x01,
          0xFD, 0x00, 0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0x02},
         40001,
         0x0032,
         "fd00::1",
         "fd00::2"},
    };
    // pcap: little-endian, version 2.4, snapshot length 65535, link type 101 (raw IP).
    std::string pcap{"\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8};
    pcap += std::string(8, '\0') + std::string{"\xFF\xFF\x00\x00\x65\x00\x00\x00", 8};
    for (const auto& frame : frames) {
        Bytes packet = frame.ip;
        const Bytes udpAndSomeip{
            static_cast<std::uint8_t>(frame.sourcePort >> 8U),
            static_cast<std::uint8_t>(frame.sourcePort), 0x77, 0x26, 0x00, 0x1A, 0x00, 0x00,
            // Service 0x4EA1, the method, length 10, client 1, session 2, protocol version 1,
            // interface version 1, a request, return code 0, payload 01 02.
            0x4E, 0xA1, static_cast<std::uint8_t>(frame.method >> 8U),
            static_cast<std::uint8_t>(frame.method), 0x00, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x02,
            0x01, 0x01, 0x00, 0x00, 0x01, 0x02};
        packet.insert(packet.end(), udpAndSomeip.begin(), udpAndSomeip.end());
        const char length[4] = {static_cast<char>(packet.size()), 0, 0, 0};
        pcap += std::string(8, '\0') + std::string(length, 4) + std::string(length, 4);
        pcap.append(packet.begin(), packet.end());
    }
    tdia::test::TempDir dir;
    const auto dissection = tdia::test::Dissect(dir.Write("frames.pcap", pcap), {{"udp", 30502}});
    for (const auto& fault : dissection.faults) {
        ADD_FAILURE() << fault;
    }
    ASSERT_EQ(dissection.messages.size(), frames.size());
    for (std::size_t index = 0; index < frames.size(); ++index) {
        SCOPED_TRACE(frames[index].source);
        const auto& message = dissection.messages[index];
        EXPECT_EQ(message.source, frames[index].source);
        EXPECT_EQ(message.destination, frames[index].destination);
        EXPECT_EQ(message.sourcePort, frames[index].sourcePort);
        EXPECT_EQ(message.destinationPort, 30502);
        EXPECT_EQ(message.service, 0x4EA1);
        EXPECT_EQ(message.method, frames[index].method);
        EXPECT_EQ(message.payload, (Bytes{0x01, 0x02}));
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string{argv[1]} == "--ecu") {
        return RunEcu();
    }
    tdia::test::KeepServicesInTheProcess();
    tdia::test::PrepareNetworkNamespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

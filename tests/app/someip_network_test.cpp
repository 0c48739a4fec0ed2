// Services of another ECU over SOME/IP on a network the test makes: this process, or the real
// application, in one network namespace, a simulated ECU in another, joined by a veth pair, with
// service discovery by multicast. The simulated ECU is this program again, started with "--ecu":
// it offers the peer classes' services with the deployment it is given and takes commands on its
// standard input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "peer/vehicle_services.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "support/com_support.hpp"
#include "support/isolation.hpp"
#include "support/network_client.hpp"
#include "support/network_namespace.hpp"
#include "support/network_sides.hpp"
#include "support/process.hpp"
#include "support/raw_peer.hpp"
#include "support/vehicle_network.hpp"
#include "zul/services/diag/d_f190/DataIdentifier_VehicleIdentificationNumber.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tdia::test::ChildProcess;
using tdia::test::NetworkNamespace;

constexpr const char* kImmobilizer = "zul::services::immobilizer::Immobilizer";
constexpr const char* kDistance = "zul::services::distance::Distance";
constexpr const char* kApplicationAddress = tdia::test::VehicleNetwork::kApplicationAddress;
constexpr const char* kEcuAddress = tdia::test::VehicleNetwork::kEcuAddress;
const std::string kVin = "WVWZZZ1JZXW000001";

// Both sides list the same services; each names its own address, application and local sockets.
// The distance service's calls wait as the deployment's default unless a time-out is given.
std::string Deployment(const std::string& address, const std::string& name,
                       const std::string& distanceProtocol = "udp",
                       const std::string& distanceTimeoutMs = "") {
    return R"({"unicast": ")" + address + R"(", "application": ")" + name +
           R"(", "local_network": ")" + name + R"(",
      "service_discovery": {"multicast": "224.244.224.245", "port": 30490, "ttl": 2},
      "services": [
        {"interface": "zul::services::immobilizer::Immobilizer", "instance": "1",
         "binding": "someip", "service_id": "0x4EA1", "instance_id": 1,
         "address": ")" +
           std::string{kEcuAddress} + R"(", "port": 30502},
        {"interface": "zul::services::distance::Distance", "instance": "1",
         "binding": "someip", "service_id": "0x1D15", "instance_id": 1,
         "address": ")" +
           std::string{kEcuAddress} + R"(", "protocol": ")" + distanceProtocol +
           R"(", "port": 30505)" +
           (distanceTimeoutMs.empty() ? "" : R"(, "call_timeout_ms": )" + distanceTimeoutMs) + R"(}
      ]})";
}

// The simulated ECU: "immobilizer <vin>" offers the immobilizer with that VIN, "withdraw
// immobilizer" withdraws it, "distance silent" offers the distance service whose Gets are never
// answered, "distance late" answers the Gets held so far with a mileage of 7 and the following
// ones at once with no records, "gets" tells how many Gets of distances arrived. Each command is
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
        } else if (line == "withdraw immobilizer") {
            immobilizer->Withdraw();
        } else if (line == "distance silent") {
            distance = std::make_unique<tdia::peer::Distance>();
            distance->NeverAnswerGet();
        } else if (line == "distance late" && distance) {
            distance->SetMileage(7);
            distance->AnswerHeldGets();
            distance->AnswerGetWith({});
        } else if (line == "gets") {
            std::cout << "gets " << (distance ? distance->Gets() : 0U) << std::endl;
        }
        std::cout << "ok " << line << std::endl;
    }
    return 0;
}

class SomeipNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        m_network = std::make_unique<tdia::test::VehicleNetwork>();
    }

    // The simulated ECU in its namespace, ready for commands.
    std::unique_ptr<ChildProcess> StartEcu(const std::string& distanceProtocol = "udp") {
        return tdia::test::StartEcuProcess(
            m_network->ecu,
            m_dir.Write("ecu.json", Deployment(kEcuAddress, "ecu-" + Unique(), distanceProtocol)));
    }

    // This process's runtime on the application's side of the network.
    void StartRuntime(const std::string& distanceProtocol = "udp",
                      const std::string& distanceTimeoutMs = "") {
        m_runtime = tdia::test::StartRuntimeIn(
            m_network->application,
            m_dir.Write("application.json", Deployment(kApplicationAddress, "app-" + Unique(),
                                                       distanceProtocol, distanceTimeoutMs)));
    }

    static std::string Unique() { return std::to_string(::getpid()); }
    // The ECU is killed outright when a test ends: its stack cannot clean up after itself.
    tdia::test::StackFilesRemoved m_ecuFiles{"ecu-" + Unique()};

    // Waits until a Get of distances has reached the ECU.
    static bool WaitForGet(ChildProcess& ecu) {
        for (int pass = 0; pass < 1000; ++pass) {
            if (!ecu.Command("gets", "ok gets")) {
                return false;
            }
            if (ecu.Stdout().find("gets 1\n") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    tdia::test::TempDir m_dir;
    std::unique_ptr<tdia::test::VehicleNetwork> m_network;
    std::unique_ptr<px::com::runtime::Component_singleton> m_runtime;
};

TEST_F(SomeipNetworkTest, TheEcusFieldArrivesWithTheLocalTransportsBytesAndIsLostAndFoundAgain) {
    auto ecu = StartEcu();
    StartRuntime();
    tdia::test::FoundOffers offers;
    auto find = offers.Search(kImmobilizer);
    ASSERT_TRUE(ecu->Command("immobilizer " + kVin, "ok immobilizer " + kVin));
    auto found = offers.WaitFor(1);
    ASSERT_EQ(found.size(), 1U) << ecu->Stderr();
    EXPECT_EQ(found[0].instance, "1");

    // The field's value on subscription, and the Get of it.
    std::promise<Bytes> sample;
    std::promise<void> acknowledged;
    std::promise<tdia::test::RawReply> reply;
    auto port = px::com::binding::ClientPort::Create(found[0].endpoint, 0x20002);
    auto subscription = port->Subscribe(
        0,
        [&, first = true](const std::uint8_t* data, std::size_t size) mutable {
            if (std::exchange(first, false)) {
                sample.set_value(Bytes(data, data + size));
            }
        },
        [&, first = true](bool subscribed) mutable {
            if (subscribed && std::exchange(first, false)) {
                acknowledged.set_value();
            }
        });
    auto value = sample.get_future();
    ASSERT_EQ(value.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(value.get(), tdia::test::InfoWithVin(kVin));
    EXPECT_EQ(acknowledged.get_future().wait_for(20s), std::future_status::ready);
    port->Call(0, {}, [&](std::uint8_t code, const std::uint8_t* data, std::size_t size) {
        reply.set_value({code, Bytes(data, data + size)});
    });
    auto got = reply.get_future();
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << ecu->Stderr();
    EXPECT_EQ(got.get(), (tdia::test::RawReply{0, tdia::test::InfoWithVin(kVin)}));
    subscription->Close();

    // Withdrawn, offered again, then gone with its link, and back.
    ASSERT_TRUE(ecu->Command("withdraw immobilizer", "ok withdraw immobilizer"));
    EXPECT_TRUE(offers.WaitFor(0).empty());
    ASSERT_TRUE(ecu->Command("immobilizer " + kVin, "ok immobilizer " + kVin));
    EXPECT_EQ(offers.WaitFor(1).size(), 1U);
    m_network->SetEcuLink(false);
    EXPECT_TRUE(offers.WaitFor(0).empty()) << "not lost once the offers stopped";
    m_network->SetEcuLink(true);
    EXPECT_EQ(offers.WaitFor(1).size(), 1U) << "not found again";
    find->Stop();
}

// A client may still hold the handle of an instance on the network when the runtime ends (handlers
// queued meanwhile run while it stops): calls and subscriptions through it are refused, nothing
// is sent.
TEST_F(SomeipNetworkTest, AnInstanceKeptAfterTheRuntimeEndsRefusesCallsAndSubscriptions) {
    auto ecu = StartEcu();
    StartRuntime();
    tdia::test::FoundOffers offers;
    auto find = offers.Search(kImmobilizer);
    ASSERT_TRUE(ecu->Command("immobilizer " + kVin, "ok immobilizer " + kVin));
    const auto found = offers.WaitFor(1);
    ASSERT_EQ(found.size(), 1U) << ecu->Stderr();
    const auto endpoint = found[0].endpoint;
    const auto port = px::com::binding::ClientPort::Create(endpoint, 0x20002);
    find->Stop();
    find.reset();
    m_runtime.reset();

    EXPECT_FALSE(endpoint->Available());
    EXPECT_FALSE(endpoint->Subscribe(0, port));
    // A Get of the field "info" (method 0) as a client port sends it.
    px::com::someip::MessageHeader get;
    get.service_id = endpoint->ServiceNumber();
    get.client_id = port->ClientId();
    get.session_id = 1;
    EXPECT_FALSE(endpoint->Request(px::com::someip::EncodeMessage(get, {}), port));
}

// A peer on the network that announces a TCP message far larger than any the runtime sends (64 MiB)
// is disconnected at once, instead of the stack making room for it.
TEST_F(SomeipNetworkTest, ATcpPeerAnnouncingAnOversizedMessageIsDisconnected) {
    auto ecu = StartEcu("tcp");
    ASSERT_TRUE(ecu->Command("distance silent", "ok distance silent"));
    int fd = -1;
    {
        NetworkNamespace::Scope inside{m_network->application};
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(30505);
        ASSERT_EQ(::inet_pton(AF_INET, kEcuAddress, &address.sin_addr), 1);
        // The stack listens once the offer is made, a moment after the ECU's answer.
        for (int pass = 0; pass < 2000 && fd < 0; ++pass) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                fd = -1;
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    ASSERT_GE(fd, 0) << ecu->Stderr();
    const tdia::test::RawConnection connection{fd};
    // A request of distances 0x1D15, method 1, whose length field announces 64 MiB.
    const Bytes header{0x1D, 0x15, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00,
                       0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00};
    ASSERT_TRUE(connection.Send(header));
    EXPECT_TRUE(connection.ClosedByPeer(20s)) << ecu->Stderr();
    // The ECU lives on and still answers.
    EXPECT_TRUE(ecu->Command("gets", "ok gets")) << ecu->Stderr();
}

// The ECU's distance service over the protocol of the parameter, holding every Get unanswered,
// found by this process, whose calls wait for the time-out given.
class SilentDistanceTest : public SomeipNetworkTest,
                           public ::testing::WithParamInterface<const char*> {
  protected:
    void TearDown() override {
        if (m_find) {
            m_find->Stop();
        }
    }

    // A client port to the silent distance service; null (with a failure) when it is not found.
    std::shared_ptr<px::com::binding::ClientPort> FindSilentDistance(ChildProcess& ecu,
                                                                     const std::string& timeoutMs) {
        StartRuntime(GetParam(), timeoutMs);
        m_find = m_offers.Search(kDistance);
        if (!ecu.Command("distance silent", "ok distance silent")) {
            ADD_FAILURE() << "the ECU did not offer the silent service: " << ecu.Stderr();
            return nullptr;
        }
        const auto found = m_offers.WaitFor(1);
        if (found.size() != 1U) {
            ADD_FAILURE() << "the silent service was not found: " << ecu.Stderr();
            return nullptr;
        }
        return px::com::binding::ClientPort::Create(found[0].endpoint, 0x20002);
    }

    tdia::test::FoundOffers m_offers;
    std::shared_ptr<px::com::binding::FindRegistration> m_find;
};

// A Get of the ECU's distance service that is never answered fails, without hanging, once the ECU
// is killed; over TCP and over UDP. The call would wait a minute for its answer: the loss ends it.
class CallInFlightTest : public SilentDistanceTest {};

TEST_P(CallInFlightTest, FailsWhenTheEcuDies) {
    auto ecu = StartEcu(GetParam());
    const auto port = FindSilentDistance(*ecu, "60000");
    ASSERT_NE(port, nullptr);
    std::promise<std::uint8_t> reply;
    // The Get of the field "distances".
    port->Call(0, {},
               [&](std::uint8_t code, const std::uint8_t*, std::size_t) { reply.set_value(code); });
    ASSERT_TRUE(WaitForGet(*ecu));
    ecu->Signal(SIGKILL);
    auto code = reply.get_future();
    ASSERT_EQ(code.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(code.get(), px::com::someip::reply_code::kServiceNotAvailable);
    EXPECT_TRUE(m_offers.WaitFor(0).empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, CallInFlightTest, ::testing::Values("udp", "tcp"));

// A call whose answer has not come within the deployment's time-out (here 300 ms) fails as a
// transport failure, reply code 0x80 without payload, while the instance stays found; the answer
// that comes later (a mileage of 7) reaches no caller, and the next call gets its own (no
// records). Over UDP, where a lost request or response leaves no other trace, and over TCP with
// the time-out set as well.
class CallTimeoutTest : public SilentDistanceTest {};

TEST_P(CallTimeoutTest, FailsTheUnansweredCallAndDropsItsLateAnswer) {
    auto ecu = StartEcu(GetParam());
    const auto port = FindSilentDistance(*ecu, "300");
    ASSERT_NE(port, nullptr);
    // The Get of the field "distances", which the ECU takes and holds.
    EXPECT_EQ(tdia::test::CallAndWait(*port, 0, {}), (tdia::test::RawReply{0x80, {}}))
        << ecu->Stderr();
    ASSERT_TRUE(WaitForGet(*ecu));
    ASSERT_TRUE(ecu->Command("distance late", "ok distance late"));
    EXPECT_EQ(tdia::test::CallAndWait(*port, 0, {}),
              (tdia::test::RawReply{0x00, {0x00, 0x00, 0x00, 0x00}}))
        << ecu->Stderr();
    EXPECT_EQ(m_offers.WaitFor(1).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Protocols, CallTimeoutTest, ::testing::Values("udp", "tcp"));

// The real application on the network: the VIN from the other ECU's immobilizer reaches 0xF190,
// read by this process through the local transport; SIGTERM while the application waits on the
// other ECU ends it at once with status 0.
TEST_F(SomeipNetworkTest, TheApplicationReadsTheVinFromTheOtherEcuAndStopsWhileWaitingOnIt) {
    using F190 = zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber;
    auto ecu = StartEcu();
    ASSERT_TRUE(ecu->Command("immobilizer " + kVin, "ok immobilizer " + kVin));
    ASSERT_TRUE(ecu->Command("distance silent", "ok distance silent"));
    const std::string comDir = m_dir.Path() + "/com";
    ::setenv("TDIA_COM_DIR", comDir.c_str(), 1);
    px::com::runtime::Component_singleton local{false, ""};
    const auto file =
        m_dir.Write("application.json", Deployment(kApplicationAddress, "tdia-" + Unique()));
    // Its runtime directory is comDir.
    const auto application = tdia::test::StartApplicationIn(
        m_network->application, TDIA_BINARY, file, TDIA_EXAMPLE_STORE_DIR, m_dir.Path(),
        {{"TDIA_LOG_CONSOLE", "warn"}});
    Bytes answer{0x00, 0x00, 0x00, 0x11};
    answer.insert(answer.end(), kVin.begin(), kVin.end());
    bool read = false;
    for (int pass = 0; pass < 2000 && !read; ++pass) {
        if (!px::com::binding::Find(F190::service_id, "1").empty()) {
            read = tdia::test::CallMetaOnly<F190, F190::Read>() == tdia::test::RawReply{0, answer};
        }
        if (!read) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(read) << application->Stderr();

    // The mileage element asks the other ECU's distance service, which never answers.
    const std::string element = "px::dm::data_element_vector_uint8::DataElement_vector_uint8";
    const auto offers = px::com::binding::Find(element, "40979");
    ASSERT_EQ(offers.size(), 1U);
    const px::com::Handle_type handle{element, qm::com::runtime::Instance_id{"40979"},
                                      offers[0].endpoint};
    std::thread mileage{
        [handle] { tdia::test::CallRaw(handle, 0x20000, 1, tdia::test::MetaOnlyRequest(), 20s); }};
    EXPECT_TRUE(WaitForGet(*ecu)) << application->Stderr();
    application->Signal(SIGTERM);
    EXPECT_EQ(application->WaitExitStatus(20s), 0) << application->Stderr();
    mileage.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string{argv[1]} == "--ecu") {
        return RunEcu();
    }
    tdia::test::KeepServicesInTheProcess();
    tdia::test::PrepareNetworkNamespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

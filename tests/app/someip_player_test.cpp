// The other ECU without a second program: `tdia-peer play` with a network deployment, in a network
// namespace of its own, offers the scenario's vehicle services over SOME/IP to the real
// application in another namespace, joined by a veth pair; `tdia-peer set` changes what it
// offers. The application hosts its SOME/IP routing itself, or leaves it to vsomeip's
// routingmanagerd when its deployment names that.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "peer/vehicle_services.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/com_support.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"
#include "support/vehicle_network.hpp"
#include "support/wait.hpp"
#include "zul/services/diag/d_f190/DataIdentifier_VehicleIdentificationNumber.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tdia::test::ChildProcess;
using tdia::test::NetworkNamespace;
using F190 = zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber;

constexpr const char* kApplicationAddress = tdia::test::VehicleNetwork::kApplicationAddress;
constexpr const char* kEcuAddress = tdia::test::VehicleNetwork::kEcuAddress;
const std::string kFirstVin = "WVWZZZ1JZXW000001";
const std::string kSecondVin = "TMBJJ7NE8L0123456";

// Both nodes list the same services: the immobilizer and the clamp control on the other ECU, data
// identifier 0x01A6 on the application's node over TCP. Each names its own address, vsomeip
// application and local sockets, and the routing manager when it is not the process itself.
std::string Deployment(const std::string& address, const std::string& application,
                       const std::string& localNetwork, const std::string& routingManager = "") {
    const std::string ecu = kEcuAddress;
    return R"({"unicast": ")" + address + R"(", "application": ")" + application +
           R"(", "local_network": ")" + localNetwork + R"(",)" +
           (routingManager.empty() ? "" : R"("routing_manager": ")" + routingManager + R"(",)") +
           R"(
      "service_discovery": {"multicast": "224.244.224.245", "port": 30490, "ttl": 2},
      "services": [
        {"interface": "zul::services::immobilizer::Immobilizer", "instance": "1",
         "binding": "someip", "service_id": "0x4EA1", "instance_id": 1,
         "address": ")" +
           ecu + R"(", "port": 30502},
        {"interface": "zul::services::clampcontrol::ClampControl", "instance": "1",
         "binding": "someip", "service_id": "0x4EA3", "instance_id": 1,
         "address": ")" +
           ecu + R"(", "port": 30501},
        {"interface": "zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification",
         "instance": "1", "binding": "someip", "service_id": "0x51A6", "instance_id": 1,
         "protocol": "tcp", "address": ")" +
           std::string{kApplicationAddress} + R"(", "port": 30520}
      ]})";
}

// A scenario playing the immobilizer with the VIN and terminal 15 in the given state.
std::string Scenario(const std::string& vin, bool terminal15) {
    return R"({"services": [
      {"service": "Immobilizer", "fields": {"info": [{"elementId": 1, "vin": ")" +
           vin + R"("}]}},
      {"service": "ClampControl", "fields": {"clamps": [{"clampId": 1, "clampState": )" +
           (terminal15 ? "true" : "false") + R"(}]}}]})";
}

// 0xF190's answer: the meta-data length word, then the 17 bytes of the VIN.
Bytes F190Answer(const std::string& vin) {
    Bytes answer{0x00, 0x00, 0x00, 0x11};
    answer.insert(answer.end(), vin.begin(), vin.end());
    return answer;
}

class SomeipPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        m_network = MakeNetwork();
        // vsomeip's local sockets and lock files are in /tmp, which every namespace of the
        // machine shares: the names are this run's own.
        static int run = 0;
        const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(++run);
        m_player = "player-" + unique;
        m_application = "tdia-" + unique;
        m_routing = "routing-" + unique;
        m_appCom = MakeDirectory("app-com");
        m_ecuCom = MakeDirectory("ecu-com");
        m_ecuDeployment = m_dir.Write("ecu.json", Deployment(kEcuAddress, m_player, m_player));
    }

    void TearDown() override {
        // Whatever still runs goes before its namespace; vsomeip leaves its lock files behind.
        m_app.reset();
        m_playerProcess.reset();
        m_routingManager.reset();
        // vsomeip's sockets and lock files of this run, which a process ended by a signal or
        // a failed check leaves behind in /tmp.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator{"/tmp", error}) {
            const auto file = entry.path().filename().string();
            for (const auto& name : {m_player, m_application, m_routing}) {
                if (file == name + ".lck" || file.rfind(name + "-", 0) == 0) {
                    std::filesystem::remove(entry.path(), error);
                }
            }
        }
    }

    virtual std::unique_ptr<tdia::test::VehicleNetwork> MakeNetwork() {
        return std::make_unique<tdia::test::VehicleNetwork>();
    }

    std::string MakeDirectory(const std::string& name) {
        const std::string path = m_dir.Path() + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        return path;
    }

    // `tdia-peer play` in the other ECU's namespace, with its deployment, until it plays.
    void StartPlayer(const std::string& scenario) {
        PlayScenarioFile(m_dir.Write("scenario.json", scenario));
    }
    void PlayScenarioFile(const std::string& file) {
        NetworkNamespace::Scope inside{m_network->ecu};
        m_playerProcess = std::make_unique<ChildProcess>(
            TDIA_PEER_BINARY,
            std::map<std::string, std::string>{{"TDIA_COM_DIR", m_ecuCom},
                                               {"TDIA_COM_DEPLOYMENT", m_ecuDeployment},
                                               {"DLT_PIPE_DIR", m_dir.Path()},
                                               {"TDIA_LOG_CONSOLE", "warn"}},
            std::vector<std::string>{"play", file});
        ASSERT_TRUE(m_playerProcess->WaitForStdout("playing in " + m_ecuCom, 20s))
            << m_playerProcess->Stdout() << m_playerProcess->Stderr();
    }

    // `tdia-peer set` from another shell of the other ECU, whose environment names the player's
    // deployment too: the change goes to the player through its runtime directory.
    void SetOnPlayer(const std::string& service, const std::string& member,
                     const std::string& value) {
        NetworkNamespace::Scope inside{m_network->ecu};
        ChildProcess set{TDIA_PEER_BINARY,
                         {{"TDIA_COM_DIR", m_ecuCom},
                          {"TDIA_COM_DEPLOYMENT", m_ecuDeployment},
                          {"DLT_PIPE_DIR", m_dir.Path()}},
                         {"set", service, member, value}};
        ASSERT_EQ(set.WaitExitStatus(20s), 0) << set.Stdout() << set.Stderr();
        EXPECT_EQ(set.Stdout(), "ok\n");
    }

    // The real application in its namespace, with this deployment, the example store and the
    // application's runtime directory.
    void StartApplication(const std::string& deployment, const std::string& console = "warn") {
        StartApplicationWithFile(m_dir.Write("application.json", deployment), console);
    }
    void StartApplicationWithFile(const std::string& file, const std::string& console = "warn") {
        NetworkNamespace::Scope inside{m_network->application};
        m_app = std::make_unique<ChildProcess>(
            TDIA_BINARY,
            std::map<std::string, std::string>{{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                                               {"TDIA_COM_DIR", m_appCom},
                                               {"TDIA_COM_DEPLOYMENT", file},
                                               {"DLT_PIPE_DIR", m_dir.Path()},
                                               {"TDIA_LOG_CONSOLE", console}});
    }

    // This process's runtime in the application's runtime directory (the local transport), where
    // it reads what the application offers.
    void JoinApplicationsRuntime() {
        ::setenv("TDIA_COM_DIR", m_appCom.c_str(), 1);
        m_runtime = std::make_unique<px::com::runtime::Component_singleton>(false, "");
        ::setenv("TDIA_COM_DIR", "off", 1);
    }

    // Reads 0xF190 of the application until it answers the VIN.
    bool WaitForF190(const std::string& vin) {
        const auto wanted = tdia::test::RawReply{0, F190Answer(vin)};
        return tdia::test::WaitUntil(
            [&] {
                if (px::com::binding::Find(F190::service_id, "1").empty()) {
                    return false;
                }
                return tdia::test::CallMetaOnly<F190, F190::Read>() == wanted;
            },
            30s);
    }

    // vsomeip's routingmanagerd in the application's namespace with this configuration (its
    // stack log on standard output at level info at least), once it hosts the routing.
    void StartRoutingManager(const std::string& configuration) {
        {
            NetworkNamespace::Scope inside{m_network->application};
            m_routingManager = std::make_unique<ChildProcess>(
                TDIA_ROUTINGMANAGERD,
                std::map<std::string, std::string>{{"VSOMEIP_CONFIGURATION", configuration}});
        }
        ASSERT_TRUE(m_routingManager->WaitForStdout("Routing root @ /tmp/" + m_routing + "-0", 20s))
            << m_routingManager->Stdout() << m_routingManager->Stderr();
    }

    // `tdia-peer read 01a6` on the other ECU, in a second process there that uses the player's
    // routing, with this deployment and a runtime directory in which nobody else listens; its
    // standard output.
    std::string ReadF01a6OnTheOtherEcu(const std::string& deployment) {
        const auto readerCom = MakeDirectory("reader-com");
        NetworkNamespace::Scope inside{m_network->ecu};
        ChildProcess read{TDIA_PEER_BINARY,
                          {{"TDIA_COM_DIR", readerCom},
                           {"TDIA_COM_DEPLOYMENT", deployment},
                           {"DLT_PIPE_DIR", m_dir.Path()}},
                          {"--wait", "20000", "read", "01a6"}};
        EXPECT_EQ(read.WaitExitStatus(30s), 0) << read.Stdout() << read.Stderr();
        return read.Stdout();
    }

    // SIGTERM ends the application and the player with status 0.
    void StopBoth() {
        m_app->Signal(SIGTERM);
        EXPECT_EQ(m_app->WaitExitStatus(20s), 0) << m_app->Stderr();
        m_playerProcess->Signal(SIGTERM);
        EXPECT_EQ(m_playerProcess->WaitExitStatus(20s), 0) << m_playerProcess->Stderr();
        if (m_routingManager) {
            m_routingManager->Signal(SIGTERM);
            EXPECT_EQ(m_routingManager->WaitExitStatus(20s), 0) << m_routingManager->Stdout();
        }
    }

    tdia::test::TempDir m_dir;
    std::unique_ptr<tdia::test::VehicleNetwork> m_network;
    std::string m_player;
    std::string m_application;
    std::string m_routing;
    std::string m_appCom;
    std::string m_ecuCom;
    std::string m_ecuDeployment;
    std::unique_ptr<px::com::runtime::Component_singleton> m_runtime;
    std::unique_ptr<ChildProcess> m_routingManager;
    std::unique_ptr<ChildProcess> m_playerProcess;
    std::unique_ptr<ChildProcess> m_app;
};

TEST_F(SomeipPlayerTest, ThePlayedImmobilizersVinReachesF190AndASetChangesIt) {
    StartPlayer(Scenario(kFirstVin, true));
    JoinApplicationsRuntime();
    StartApplication(Deployment(kApplicationAddress, m_application, m_application));
    ASSERT_TRUE(WaitForF190(kFirstVin)) << m_app->Stderr() << m_playerProcess->Stderr();

    SetOnPlayer("Immobilizer", "info", R"([{"elementId": 1, "vin": ")" + kSecondVin + R"("}])");
    EXPECT_TRUE(m_playerProcess->WaitForStdout(
        "set zul::services::immobilizer::Immobilizer instance 1 info", 10s));
    EXPECT_TRUE(WaitForF190(kSecondVin)) << m_app->Stderr() << m_playerProcess->Stderr();
    StopBoth();
}

// Terminal 15 switched off and on again on the other ECU cancels the Diagnostic Manager's
// conversation, which this process offers in the application's runtime directory.
TEST_F(SomeipPlayerTest, Terminal15SwitchedOnAgainOnTheOtherEcuCancelsTheConversation) {
    StartPlayer(Scenario(kFirstVin, false));
    JoinApplicationsRuntime();
    tdia::peer::DiagnosticConversation conversation{"1"};
    StartApplication(Deployment(kApplicationAddress, m_application, m_application), "info");
    // The clamp manager's line for a switch-off: the field's first value has arrived.
    ASSERT_TRUE(m_app->WaitForStderr("Clamp15 transition condition not met", 30s))
        << m_app->Stderr() << m_playerProcess->Stderr();
    EXPECT_EQ(conversation.Cancels(), 0U) << "cancelled before terminal 15 came back";

    SetOnPlayer("ClampControl", "clamps", R"([{"clampId": 1, "clampState": true}])");
    EXPECT_TRUE(conversation.WaitForCancels(1, 20s))
        << m_app->Stderr() << m_playerProcess->Stderr();
    StopBoth();
    EXPECT_EQ(conversation.Cancels(), 1U);
}

// With a deployment that names routingmanagerd, the application leaves the routing to it: the
// application would not start if it tried to host the routing of the same local sockets itself.
// It finds the other ECU's immobilizer through it, and its own 0x01A6 reaches a reader on the
// other ECU, a second process there that uses the player's routing.
TEST_F(SomeipPlayerTest, AnExternalRoutingManagerCarriesTheApplicationsTraffic) {
    const auto configuration = m_dir.Write("routingmanagerd.json", R"({
      "unicast": ")" + std::string{kApplicationAddress} + R"(", "netmask": "255.255.255.0",
      "network": ")" + m_routing + R"(", "diagnosis": "0x01",
      "logging": {"level": "info", "console": "true", "file": {"enable": "false"}, "dlt": "false"},
      "applications": [{"name": "routingmanagerd"}],
      "routing": "routingmanagerd",
      "services": [{"service": "0x51A6", "instance": "0x0001",
                    "reliable": {"port": "30520", "enable-magic-cookies": "false"}}],
      "service-discovery": {"enable": "true", "multicast": "224.244.224.245", "port": "30490",
                            "protocol": "udp", "ttl": "2", "cyclic_offer_delay": "600"}
    })");
    StartRoutingManager(configuration);
    StartPlayer(Scenario(kFirstVin, true));
    JoinApplicationsRuntime();
    StartApplication(Deployment(kApplicationAddress, m_application, m_routing, "routingmanagerd"));
    ASSERT_TRUE(WaitForF190(kFirstVin)) << m_app->Stderr() << m_routingManager->Stdout();
    EXPECT_NE(m_routingManager->Stdout().find("OFFER(0101): [51a6.0001"), std::string::npos)
        << "the application's offer was not made through routingmanagerd:\n"
        << m_routingManager->Stdout();

    const auto reader = m_dir.Write(
        "reader.json", Deployment(kEcuAddress, "reader-" + m_player, m_player, m_player));
    // The example store's software-cluster identification.
    EXPECT_EQ(ReadF01a6OnTheOtherEcu(reader), "ok: 01 00 2a 00 03\n");
    StopBoth();
}

// The example files together, in a network of their addresses: the simulated vehicle ECU's
// deployment plays the example scenario to the application's deployment, which hosts its routing
// or leaves it to routingmanagerd with the example configuration. Only the names of the vsomeip
// applications and local sockets are this run's own.
class ExampleDeploymentTest : public SomeipPlayerTest {
  protected:
    std::unique_ptr<tdia::test::VehicleNetwork> MakeNetwork() override {
        return std::make_unique<tdia::test::VehicleNetwork>("192.168.100.10", "192.168.100.20");
    }

    // The example file, with the changes merged into it, as a file of the test.
    std::string Example(const std::string& name, const nlohmann::json& changes) {
        std::ifstream file{std::string{TDIA_EXAMPLE_DIR} + "/deployment/" + name};
        auto example = nlohmann::json::parse(file);
        example.merge_patch(changes);
        return m_dir.Write("example-" + name, example.dump());
    }

    void PlayTheExampleScenario() {
        m_ecuDeployment =
            Example("vehicle-ecu.json", {{"application", m_player}, {"local_network", m_player}});
        PlayScenarioFile(std::string{TDIA_EXAMPLE_DIR} + "/scenario.json");
    }

    // The example scenario's VIN reaches 0xF190; the application's 0x01A6 reaches the other ECU.
    void CheckBothWays() {
        EXPECT_TRUE(WaitForF190("WTD12345678901234")) << m_app->Stderr();
        EXPECT_EQ(ReadF01a6OnTheOtherEcu(
                      Example("vehicle-ecu.json", {{"application", "reader-" + m_player},
                                                   {"local_network", m_player},
                                                   {"routing_manager", m_player}})),
                  "ok: 01 00 2a 00 03\n");
        StopBoth();
    }
};

TEST_F(ExampleDeploymentTest, TheApplicationHostsItsRouting) {
    PlayTheExampleScenario();
    JoinApplicationsRuntime();
    StartApplicationWithFile(Example(
        "application.json", {{"application", m_application}, {"local_network", m_application}}));
    CheckBothWays();
}

TEST_F(ExampleDeploymentTest, RoutingmanagerdHostsTheApplicationsRouting) {
    StartRoutingManager(Example("routingmanagerd.json",
                                {{"network", m_routing}, {"logging", {{"level", "info"}}}}));
    PlayTheExampleScenario();
    JoinApplicationsRuntime();
    StartApplicationWithFile(Example("application.json", {{"application", m_application},
                                                          {"local_network", m_routing},
                                                          {"routing_manager", "routingmanagerd"}}));
    CheckBothWays();
}

}  // namespace

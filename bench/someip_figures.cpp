// Figures of the SOME/IP network binding between two network namespaces joined by a veth pair:
// the round trip of a Read of data identifier 0x01A6 offered by a simulated ECU over SOME/IP (UDP
// and TCP), the same Read through the local transport between the same two processes, and a
// plain UDP ping-pong of the same bytes; and the time from the ECU's offer to this process's find
// handler. Needs root or unprivileged user namespaces.
//
//   someip_figures [--calls N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "support/network_namespace.hpp"
#include "support/process.hpp"
#include "support/vehicle_network.hpp"
#include "zul/services/diag/d_01a6/DataIdentifier_SWCLIdentification.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tdia::test::ChildProcess;
using tdia::test::NetworkNamespace;
using tdia::test::VehicleNetwork;
namespace d01a6 = zul::services::diag::d_01a6;

constexpr std::uint16_t kEchoPort = 40001;
const std::string kService = d01a6::DataIdentifier_SWCLIdentification::service_id;

std::string Deployment(const std::string& address, const std::string& name,
                       const std::string& protocol) {
    return R"({"unicast": ")" + address + R"(", "application": ")" + name +
           R"(", "local_network": ")" + name + R"(",
      "service_discovery": {"ttl": 3},
      "services": [{"interface": ")" +
           kService + R"(", "instance": "1", "binding": "someip", "service_id": "0x01A6",
         "address": ")" +
           VehicleNetwork::kEcuAddress + R"(", "protocol": ")" + protocol +
           R"(", "port": 30520}]})";
}

// The data identifier as the application answers it from the example store: 01 00 2A 00 03.
class Swcl : public d01a6::skeleton::DataIdentifier_SWCLIdentificationSkeleton {
  public:
    Swcl()
        : DataIdentifier_SWCLIdentificationSkeleton{qm::com::runtime::Instance_id{"1"},
                                                    px::com::Method_call_processing_mode::kEvent} {}
    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType&) override {
        return qm::com::MakeReadyFuture();
    }
    qm::com::Future<Output> Read(const px::dm::types::MetaInfoType&) override {
        Output output;
        output.dataElement1 = 0x01;
        output.dataElement2 = 0x002A;
        output.dataElement3 = 0x0003;
        return qm::com::MakeReadyFuture(output);
    }
};

// The other ECU: offers the data identifier with the runtime its settings choose, and echoes
// every datagram to kEchoPort. "offer" offers it; the end of its input ends it.
int RunEcu() {
    px::com::runtime::Component_singleton runtime{false, ""};
    const int echo = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kEchoPort);
    ::bind(echo, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::thread echoer{[echo] {
        std::uint8_t buffer[1500];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto size = ::recvfrom(echo, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (size < 0) {
                return;
            }
            ::sendto(echo, buffer, static_cast<std::size_t>(size), 0,
                     reinterpret_cast<sockaddr*>(&from), length);
        }
    }};
    std::unique_ptr<Swcl> swcl;
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        if (line == "offer") {
            swcl = std::make_unique<Swcl>();
            swcl->OfferService();
        }
        std::cout << "ok " << line << std::endl;
    }
    swcl.reset();
    ::shutdown(echo, SHUT_RDWR);
    ::close(echo);
    echoer.detach();
    return 0;
}

struct Row {
    std::string what;
    double findMs{0};
    tdia::bench::Latencies latencies{};
};

// A Read of the first instance found, its reply waited for.
class Reader {
  public:
    explicit Reader(const std::shared_ptr<px::com::binding::Endpoint>& endpoint)
        : m_port{px::com::binding::ClientPort::Create(endpoint, 0x20000)} {}
    void Read() {
        std::promise<std::uint8_t> reply;
        // The meta information: an empty map.
        m_port->Call(
            1, {0x00, 0x00, 0x00, 0x00},
            [&](std::uint8_t code, const std::uint8_t*, std::size_t) { reply.set_value(code); });
        if (reply.get_future().get() != 0) {
            throw std::runtime_error("the Read failed");
        }
    }

  private:
    std::shared_ptr<px::com::binding::ClientPort> m_port;
};

Row MeasureBinding(VehicleNetwork& network, tdia::test::TempDir& dir, const std::string& what,
                   const std::string& protocol, int calls) {
    const std::string name = what + "-" + std::to_string(::getpid());
    std::map<std::string, std::string> ecuSettings{{"TDIA_LOG_CONSOLE", "warn"}};
    if (protocol.empty()) {
        ecuSettings["TDIA_COM_DIR"] = dir.Path() + "/com";
        ::setenv("TDIA_COM_DIR", (dir.Path() + "/com").c_str(), 1);
    } else {
        ecuSettings["TDIA_COM_DIR"] = "off";
        ecuSettings["TDIA_COM_DEPLOYMENT"] = dir.Write(
            "ecu-" + what + ".json", Deployment(VehicleNetwork::kEcuAddress, "e" + name, protocol));
        ::setenv("TDIA_COM_DEPLOYMENT",
                 dir.Write("app-" + what + ".json",
                           Deployment(VehicleNetwork::kApplicationAddress, "a" + name, protocol))
                     .c_str(),
                 1);
        ::setenv("TDIA_COM_DIR", "off", 1);
    }
    std::unique_ptr<ChildProcess> ecu;
    {
        NetworkNamespace::Scope inside{network.ecu};
        ecu = std::make_unique<ChildProcess>("/proc/self/exe", ecuSettings,
                                             std::vector<std::string>{"--ecu"});
    }
    if (!ecu->WaitForStdout("ready", 20s)) {
        throw std::runtime_error("the ECU did not start: " + ecu->Stderr());
    }
    Row row{what};
    {
        NetworkNamespace::Scope inside{network.application};
        px::com::runtime::Component_singleton runtime{false, ""};
        std::mutex mutex;
        std::condition_variable found;
        std::shared_ptr<px::com::binding::Endpoint> endpoint;
        Clock::time_point seen;
        auto search = px::com::binding::StartFind(kService, "*",
                                                  [&](std::vector<px::com::binding::Offer> offers) {
                                                      std::lock_guard<std::mutex> lock{mutex};
                                                      if (!offers.empty() && !endpoint) {
                                                          endpoint = offers[0].endpoint;
                                                          seen = Clock::now();
                                                          found.notify_all();
                                                      }
                                                  });
        const auto offered = Clock::now();
        ecu->WriteStdin("offer\n");
        {
            std::unique_lock<std::mutex> lock{mutex};
            if (!found.wait_for(lock, 30s, [&] { return endpoint != nullptr; })) {
                throw std::runtime_error("the ECU's offer was not found: " + ecu->Stderr());
            }
        }
        row.findMs = std::chrono::duration<double, std::milli>(seen - offered).count();
        Reader reader{endpoint};
        for (int warm = 0; warm < 100; ++warm) {
            reader.Read();
        }
        row.latencies = tdia::bench::ConcurrentLatencies(1, calls, [&] { reader.Read(); });
        search->Stop();
    }
    ::unsetenv("TDIA_COM_DEPLOYMENT");
    ecu->CloseStdin();
    ecu->WaitExit(20s);
    return row;
}

// The request and reply of the Read as datagrams of the same sizes, to the ECU's echo.
Row MeasurePingPong(VehicleNetwork& network, tdia::test::TempDir& dir, int calls) {
    ::setenv("TDIA_COM_DIR", "off", 1);
    std::unique_ptr<ChildProcess> ecu;
    {
        NetworkNamespace::Scope inside{network.ecu};
        ecu = std::make_unique<ChildProcess>(
            "/proc/self/exe", std::map<std::string, std::string>{{"TDIA_COM_DIR", "off"}},
            std::vector<std::string>{"--ecu"});
    }
    (void)dir;
    if (!ecu->WaitForStdout("ready", 20s)) {
        throw std::runtime_error("the ECU did not start");
    }
    Row row{"plain UDP ping-pong"};
    NetworkNamespace::Scope inside{network.application};
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, VehicleNetwork::kEcuAddress, &to.sin_addr);
    ::connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // As long as the SOME/IP request of the Read: a 16-byte header and the empty meta information.
    std::vector<std::uint8_t> request(px::com::someip::kHeaderSize + 4, 0x00);
    std::uint8_t reply[1500];
    const auto once = [&] {
        ::send(socket, request.data(), request.size(), 0);
        ::recv(socket, reply, sizeof reply, 0);
    };
    for (int warm = 0; warm < 100; ++warm) {
        once();
    }
    row.latencies = tdia::bench::ConcurrentLatencies(1, calls, once);
    ::close(socket);
    ecu->CloseStdin();
    ecu->WaitExit(20s);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string{argv[1]} == "--ecu") {
        return RunEcu();
    }
    int calls = 2000;
    if (argc > 2 && std::string{argv[1]} == "--calls") {
        calls = std::atoi(argv[2]);
    }
    tdia::test::PrepareNetworkNamespaces();
    if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
        std::cerr << *reason << "\n";
        return 1;
    }
    VehicleNetwork network;
    tdia::test::TempDir dir;
    std::vector<Row> rows;
    rows.push_back(MeasureBinding(network, dir, "SOME/IP UDP", "udp", calls));
    rows.push_back(MeasureBinding(network, dir, "SOME/IP TCP", "tcp", calls));
    rows.push_back(MeasureBinding(network, dir, "local transport", "", calls));
    rows.push_back(MeasurePingPong(network, dir, calls));
    std::printf("%-22s %12s %10s %10s %10s\n", "Read of 0x01A6", "offer->find", "p50 us", "p99 us",
                "max us");
    for (const auto& row : rows) {
        std::printf("%-22s %9.1f ms %10.1f %10.1f %10.1f\n", row.what.c_str(), row.findMs,
                    row.latencies.p50, row.latencies.p99, row.latencies.max);
    }
    return 0;
}

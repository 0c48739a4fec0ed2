// Figures of the SOME/IP network binding between two network namespaces joined by a veth pair
// (needs root or unprivileged user namespaces):
//
//   roundtrip [--calls N]   a Read of data identifier 0x01A6, which the application offers over
//                           SOME/IP (UDP, then TCP), from a tester in the other namespace; the same
//                           Read through the local transport; a plain UDP ping-pong of the same
//                           bytes between the same namespaces
//   find [--runs N]         from the other ECU's offer of the immobilizer to the find handler of
//                           the application's side
//   flood [--requests N] [--connections N]
//                           the application's memory under a flood of Reads over UDP, Reads over
//                           TCP connections that are never read, connections that each announce
//                           a message of almost the largest the deployment takes (64 KiB) and
//                           send no more of it, and connections that announce 1 MiB
//
// Without a mode, all three. The application is the real binary (TDIA_FIGURES_BINARY measures
// another build).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.hpp"
#include "bench/process_stats.hpp"
#include "peer/vehicle_services.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/network_client.hpp"
#include "support/network_namespace.hpp"
#include "support/network_sides.hpp"
#include "support/process.hpp"
#include "support/vehicle_network.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using tdia::test::ChildProcess;
using tdia::test::NetworkNamespace;
using tdia::test::VehicleNetwork;

constexpr const char* kSwcl = "zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification";
constexpr const char* kImmobilizer = "zul::services::immobilizer::Immobilizer";
constexpr std::uint16_t kSwclPort = 30520;
constexpr std::uint16_t kEchoPort = 40001;

// The Read of 0x01A6 (service 0x01A6, method 1, an empty meta information) and its answer from
// the example store, as they travel over SOME/IP.
const Bytes kRead{0x01, 0xA6, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x03, 0x33,
                  0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kAnswer{0x01, 0xA6, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0D, 0x03, 0x33, 0x00,
                    0x01, 0x01, 0x01, 0x80, 0x00, 0x01, 0x00, 0x2A, 0x00, 0x03};

std::string Binary() {
    const char* binary = std::getenv("TDIA_FIGURES_BINARY");
    return binary != nullptr && *binary != '\0' ? binary : TDIA_BINARY;
}

// 0x01A6 offered by the application at 10.77.0.1 over the protocol; the immobilizer offered by
// the other ECU at 10.77.0.2 over UDP.
std::string Deployment(const std::string& address, const std::string& name,
                       const std::string& protocol) {
    return R"({"unicast": ")" + address + R"(", "application": ")" + name +
           R"(", "local_network": ")" + name + R"(",
      "service_discovery": {"ttl": 3},
      "services": [
        {"interface": "zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification",
         "instance": "1", "binding": "someip", "service_id": "0x01A6", "address": "10.77.0.1",
         "protocol": ")" +
           protocol + R"(", "port": 30520},
        {"interface": "zul::services::immobilizer::Immobilizer", "instance": "1",
         "binding": "someip", "service_id": "0x4EA1", "address": "10.77.0.2", "port": 30502}
      ]})";
}

std::string Unique(const std::string& what) {
    return what + "-" + std::to_string(::getpid());
}

// The other ECU for the find figure: "offer" offers the immobilizer, "withdraw" withdraws it.
int RunEcu() {
    px::com::runtime::Component_singleton runtime{false, ""};
    std::unique_ptr<tdia::peer::Immobilizer> immobilizer;
    std::string line;
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
        if (line == "offer") {
            if (!immobilizer) {
                immobilizer = std::make_unique<tdia::peer::Immobilizer>();
                immobilizer->SetVin("WVWZZZ1JZXW000001");
            }
            immobilizer->Offer();
        } else if (line == "withdraw" && immobilizer) {
            immobilizer->Withdraw();
        }
        std::cout << "ok " << line << std::endl;
    }
    return 0;
}

struct Row {
    std::string what;
    tdia::bench::Latencies latencies{};
};

void PrintRows(const std::vector<Row>& rows, int calls) {
    std::printf("Read of 0x01A6, %d calls after 200 to warm up, one caller (microseconds)\n",
                calls);
    std::printf("%-32s %10s %10s %10s %12s\n", "", "p50", "p99", "max", "calls/s");
    for (const auto& row : rows) {
        std::printf("%-32s %10.1f %10.1f %10.1f %12.0f\n", row.what.c_str(), row.latencies.p50,
                    row.latencies.p99, row.latencies.max, row.latencies.rate);
    }
}

// The application's one instance of 0x01A6 that this process's runtime finds.
std::shared_ptr<px::com::binding::ClientPort> FindSwcl(tdia::test::FoundOffers& offers,
                                                       const ChildProcess& application) {
    auto search = offers.Search(kSwcl);
    const auto found = offers.WaitFor(1, 60s);
    search->Stop();
    if (found.size() != 1) {
        throw std::runtime_error("0x01A6 not found: " + application.Stderr());
    }
    return px::com::binding::ClientPort::Create(found[0].endpoint, 0x20000);
}

tdia::bench::Latencies MeasureReads(px::com::binding::ClientPort& port, int calls) {
    const auto read = [&port] {
        const auto reply = tdia::test::CallAndWait(port, 1, {0x00, 0x00, 0x00, 0x00});
        if (!reply || reply->code != 0) {
            throw std::runtime_error("a Read of 0x01A6 failed");
        }
    };
    for (int warm = 0; warm < 200; ++warm) {
        read();
    }
    return tdia::bench::ConcurrentLatencies(1, calls, read);
}

// The application offering 0x01A6 over the protocol in its namespace, and this process's runtime
// as the tester in the other, with the instance it found.
struct Sides {
    Sides(const VehicleNetwork& network, const std::string& protocol)
        : application{tdia::test::StartApplicationIn(
              network.application, Binary(),
              dir.Write("app.json",
                        Deployment(VehicleNetwork::kApplicationAddress, Unique("tdia"), protocol)),
              TDIA_EXAMPLE_STORE_DIR, dir.Path())},
          runtime{tdia::test::StartRuntimeIn(
              network.ecu, dir.Write("tester.json", Deployment(VehicleNetwork::kEcuAddress,
                                                               Unique("tester"), protocol)))},
          port{FindSwcl(offers, *application)} {}
    ~Sides() {
        port.reset();
        runtime.reset();
        application->Signal(SIGTERM);
        application->WaitExit(30s);
    }
    Sides(const Sides&) = delete;
    Sides& operator=(const Sides&) = delete;

    tdia::test::TempDir dir;
    std::unique_ptr<ChildProcess> application;
    std::unique_ptr<px::com::runtime::Component_singleton> runtime;
    tdia::test::FoundOffers offers;
    std::shared_ptr<px::com::binding::ClientPort> port;
};

// The Read over SOME/IP with the protocol, from the tester's namespace; with the local transport
// too when asked (the same application, through its runtime directory).
void MeasureBinding(const VehicleNetwork& network, const std::string& protocol, int calls,
                    std::vector<Row>& rows, bool local) {
    Sides sides{network, protocol};
    rows.push_back({"SOME/IP " + protocol + " (two namespaces)", MeasureReads(*sides.port, calls)});
    sides.port.reset();
    sides.runtime.reset();
    if (local) {
        ::setenv("TDIA_COM_DIR", (sides.dir.Path() + "/com").c_str(), 1);
        {
            NetworkNamespace::Scope inside{network.ecu};
            px::com::runtime::Component_singleton runtime{false, ""};
            tdia::test::FoundOffers offers;
            const auto port = FindSwcl(offers, *sides.application);
            rows.push_back({"local transport", MeasureReads(*port, calls)});
        }
        ::setenv("TDIA_COM_DIR", "off", 1);
    }
}

sockaddr_in Address(const char* ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// The same bytes as the Read and its answer, each one datagram, between the same namespaces: the
// tester's side sends the request, an echo on the application's side answers with the answer's
// bytes.
Row MeasurePingPong(const VehicleNetwork& network, int calls) {
    int echo = -1;
    {
        NetworkNamespace::Scope inside{network.application};
        echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto address = Address(VehicleNetwork::kApplicationAddress, kEchoPort);
        if (::bind(echo, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("echo socket");
        }
    }
    std::atomic<bool> stop{false};
    std::thread echoer{[&] {
        std::uint8_t buffer[1500];
        while (!stop.load()) {
            pollfd entry{echo, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                           &length) > 0) {
                ::sendto(echo, kAnswer.data(), kAnswer.size(), 0,
                         reinterpret_cast<const sockaddr*>(&from), length);
            }
        }
    }};
    int client = -1;
    {
        NetworkNamespace::Scope inside{network.ecu};
        client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto to = Address(VehicleNetwork::kApplicationAddress, kEchoPort);
        ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::uint8_t reply[1500];
    const auto once = [&] {
        ::send(client, kRead.data(), kRead.size(), 0);
        ::recv(client, reply, sizeof reply, 0);
    };
    for (int warm = 0; warm < 200; ++warm) {
        once();
    }
    Row row{"plain UDP ping-pong, same bytes", tdia::bench::ConcurrentLatencies(1, calls, once)};
    stop.store(true);
    echoer.join();
    ::close(client);
    ::close(echo);
    return row;
}

void RoundTrip(const VehicleNetwork& network, int calls) {
    std::vector<Row> rows;
    MeasureBinding(network, "udp", calls, rows, true);
    MeasureBinding(network, "tcp", calls, rows, false);
    rows.push_back(MeasurePingPong(network, calls));
    PrintRows(rows, calls);
}

// The find handler of this process's runtime in the application's namespace, and when it last saw
// the immobilizer appear.
class ImmobilizerWatch {
  public:
    ImmobilizerWatch()
        : m_search{px::com::binding::StartFind(kImmobilizer, "*",
                                               [this](std::vector<px::com::binding::Offer> offers) {
                                                   std::lock_guard<std::mutex> lock{m_mutex};
                                                   if (!offers.empty() && !m_found) {
                                                       m_seen = Clock::now();
                                                   }
                                                   m_found = !offers.empty();
                                                   m_changed.notify_all();
                                               })} {}
    ~ImmobilizerWatch() { m_search->Stop(); }
    ImmobilizerWatch(const ImmobilizerWatch&) = delete;
    ImmobilizerWatch& operator=(const ImmobilizerWatch&) = delete;

    // Milliseconds from the moment given until the offer was found.
    double WaitFound(Clock::time_point offered) {
        std::unique_lock<std::mutex> lock{m_mutex};
        if (!m_changed.wait_for(lock, 30s, [this] { return m_found; })) {
            throw std::runtime_error("the offer was not found");
        }
        return tdia::bench::Milliseconds(m_seen - offered);
    }
    void WaitLost() {
        std::unique_lock<std::mutex> lock{m_mutex};
        if (!m_changed.wait_for(lock, 30s, [this] { return !m_found; })) {
            throw std::runtime_error("the withdrawal was not seen");
        }
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_found{false};
    Clock::time_point m_seen;
    std::shared_ptr<px::com::binding::FindRegistration> m_search;
};

void PrintTimes(const char* what, int runs, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%-44s %d runs (ms): median %.1f, min %.1f, max %.1f\n", what, runs,
                tdia::bench::Median(times), times.front(), times.back());
}

// From the moment the other ECU is told to offer the immobilizer to the find handler of this
// process's runtime in the application's namespace: the first offer of a freshly started ECU,
// then its offer again after it withdrew it.
void Find(const VehicleNetwork& network, int runs) {
    tdia::test::TempDir dir;
    const auto ecuFile =
        dir.Write("ecu.json", Deployment(VehicleNetwork::kEcuAddress, Unique("ecu"), "udp"));
    const auto runtime = tdia::test::StartRuntimeIn(
        network.application, dir.Write("app.json", Deployment(VehicleNetwork::kApplicationAddress,
                                                              Unique("app"), "udp")));
    ImmobilizerWatch watch;
    std::vector<double> first;
    std::vector<double> again;
    for (int run = 0; run < runs; ++run) {
        const auto ecu = tdia::test::StartEcuProcess(network.ecu, ecuFile);
        auto offered = Clock::now();
        ecu->WriteStdin("offer\n");
        first.push_back(watch.WaitFound(offered));
        ecu->WriteStdin("withdraw\n");
        watch.WaitLost();
        offered = Clock::now();
        ecu->WriteStdin("offer\n");
        again.push_back(watch.WaitFound(offered));
        ecu->CloseStdin();
        ecu->WaitExit(30s);
        watch.WaitLost();
    }
    PrintTimes("first offer of a started ECU -> find handler", runs, first);
    PrintTimes("offer again after a withdrawal -> find handler", runs, again);
}

int BadPeerSocket(const VehicleNetwork& network, int type) {
    NetworkNamespace::Scope inside{network.ecu};
    return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

int Connect(const VehicleNetwork& network) {
    const int fd = BadPeerSocket(network, SOCK_STREAM);
    const auto to = Address(VehicleNetwork::kApplicationAddress, kSwclPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The application's resident memory (and its peak) while it settles after a flood.
std::string Memory(const ChildProcess& application) {
    std::this_thread::sleep_for(2s);
    char text[96];
    std::snprintf(text, sizeof text, "VmRSS %7.1f MiB  VmHWM %7.1f MiB",
                  tdia::bench::StatusMiB(application.Pid(), "VmRSS"),
                  tdia::bench::StatusMiB(application.Pid(), "VmHWM"));
    return text;
}

// One application per protocol; the tester's Read is answered after each flood (or not).
void Flood(const VehicleNetwork& network, int requests, int connections) {
    for (const std::string protocol : {"udp", "tcp"}) {
        Sides sides{network, protocol};
        const auto& application = sides.application;
        const auto& port = sides.port;
        // The tester's Read after a flood; over UDP a request the flood crowds out of the
        // application's socket is lost, so it is tried up to three times.
        const auto answered = [&]() -> std::string {
            for (int attempt = 1; attempt <= 3; ++attempt) {
                const auto reply = tdia::test::CallAndWait(*port, 1, {0x00, 0x00, 0x00, 0x00}, 10s);
                if (reply) {
                    return "the tester's Read answered (attempt " + std::to_string(attempt) +
                           ", reply code " + std::to_string(reply->code) + ")";
                }
            }
            return "the tester's Read NOT answered in three attempts";
        };
        MeasureReads(*port, 1000);
        std::printf("0x01A6 over %s\n", protocol.c_str());
        std::printf("  %-56s %s\n", "after start and 1,200 Reads", Memory(*application).c_str());
        std::vector<int> sockets;
        for (int index = 0; index < 32; ++index) {
            sockets.push_back(protocol == "tcp" ? Connect(network)
                                                : BadPeerSocket(network, SOCK_DGRAM));
        }
        const auto to = Address(VehicleNetwork::kApplicationAddress, kSwclPort);
        for (int request = 0; request < requests; ++request) {
            Bytes bytes = kRead;
            const auto client = static_cast<std::uint16_t>(0x0400 + request % 0xF000);
            bytes[8] = static_cast<std::uint8_t>(client >> 8);
            bytes[9] = static_cast<std::uint8_t>(client);
            bytes[11] = static_cast<std::uint8_t>(1 + request % 255);
            const int fd = sockets[static_cast<std::size_t>(request) % sockets.size()];
            if (protocol == "tcp") {
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            } else {
                ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
            }
        }
        std::printf("  %-56s %s, %s\n",
                    (std::to_string(requests) + (protocol == "tcp"
                                                     ? " Reads on 32 connections never read"
                                                     : " Reads from 32 ports, as fast as sent"))
                        .c_str(),
                    Memory(*application).c_str(), answered().c_str());
        if (protocol == "tcp") {
            std::printf("  %-56s %s\n", "descriptors the application may open",
                        tdia::bench::OpenFilesLimit(application->Pid()).c_str());
            // Each connection announces a message of the given length field and sends no more:
            // 64 KiB less 256 bytes, which the stack makes room for, then 1 MiB less 256 bytes,
            // which it refuses.
            for (const std::uint32_t length : {0x0000FEF8U, 0x000FFEF8U}) {
                Bytes header(kRead.begin(), kRead.begin() + 16);
                header[4] = static_cast<std::uint8_t>(length >> 24);
                header[5] = static_cast<std::uint8_t>(length >> 16);
                header[6] = static_cast<std::uint8_t>(length >> 8);
                header[7] = static_cast<std::uint8_t>(length);
                int open = 0;
                for (int index = 0; index < connections; ++index) {
                    const int fd = Connect(network);
                    if (fd < 0) {
                        break;
                    }
                    ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
                    sockets.push_back(fd);
                    ++open;
                }
                std::printf("  %-56s %s, %s\n",
                            (std::to_string(open) + " connections, each announcing " +
                             (length < 0x10000 ? "64 KiB" : "1 MiB"))
                                .c_str(),
                            Memory(*application).c_str(), answered().c_str());
            }
        }
        for (const int fd : sockets) {
            ::close(fd);
        }
        std::printf("  %-56s %s\n", "all bad peers gone", Memory(*application).c_str());
    }
}

int Option(int argc, char** argv, const std::string& name, int fallback) {
    for (int index = 1; index + 1 < argc; ++index) {
        if (argv[index] == name) {
            return std::atoi(argv[index + 1]);
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string{argv[1]} == "--ecu") {
        return RunEcu();
    }
    ::setenv("TDIA_COM_DIR", "off", 1);
    tdia::test::PrepareNetworkNamespaces();
    if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
        std::cerr << *reason << "\n";
        return 1;
    }
    const std::string mode = argc > 1 && argv[1][0] != '-' ? argv[1] : "all";
    try {
        VehicleNetwork network;
        if (mode == "roundtrip" || mode == "all") {
            RoundTrip(network, Option(argc, argv, "--calls", 2000));
        }
        if (mode == "find" || mode == "all") {
            Find(network, Option(argc, argv, "--runs", 20));
        }
        if (mode == "flood" || mode == "all") {
            Flood(network, Option(argc, argv, "--requests", 100000),
                  Option(argc, argv, "--connections", 200));
        }
    } catch (const std::exception& error) {
        std::cerr << "someip_figures: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

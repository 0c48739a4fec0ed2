// Figures of the Diagnostic Manager: ReadDataByIdentifier 0xF190 over DoIP on loopback from 1 and
// 8 testers (each on a connection of its own, one request at a time), against the same Read
// called directly over the communication runtime as tdia-peer does; the Diagnostic Manager's CPU
// time per request; its memory idle and with 8 testers connected.
//   dm_figures [--requests N]     N requests per tester (default 2000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency.hpp"
#include "bench/process_stats.hpp"
#include "peer/vehicle_services.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/com_support.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using tdia::test::ChildProcess;

constexpr const char* kVinService =
    "zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber";

// One tester connection speaking raw DoIP.
class Tester {
  public:
    Tester(std::uint16_t port, std::uint16_t address) : m_address{address} {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            throw std::runtime_error("connect failed");
        }
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Send(0x0005, {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                      0, 0, 0, 0, 0});
        if (Receive().second.size() < 5 || m_last.second[4] != 0x10) {
            throw std::runtime_error("routing activation refused");
        }
    }
    ~Tester() { ::close(m_fd); }
    Tester(const Tester&) = delete;
    Tester& operator=(const Tester&) = delete;

    // One request; the UDS answer past acknowledgement and response pending.
    Bytes Request(const Bytes& uds) {
        Bytes payload{static_cast<std::uint8_t>(m_address >> 8),
                      static_cast<std::uint8_t>(m_address), 0x10, 0x10};
        payload.insert(payload.end(), uds.begin(), uds.end());
        Send(0x8001, payload);
        while (true) {
            const auto& [type, body] = Receive();
            if (type == 0x8001 && body.size() > 4 &&
                !(body.size() == 7 && body[4] == 0x7F && body[6] == 0x78)) {
                return Bytes(body.begin() + 4, body.end());
            }
            if (type == 0x8003) {
                throw std::runtime_error("diagnostic message refused");
            }
        }
    }

  private:
    void Send(std::uint16_t type, const Bytes& payload) {
        Bytes frame{0x02, 0xFD, static_cast<std::uint8_t>(type >> 8),
                    static_cast<std::uint8_t>(type)};
        const auto length = static_cast<std::uint32_t>(payload.size());
        for (int shift = 24; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<std::uint8_t>(length >> shift));
        }
        frame.insert(frame.end(), payload.begin(), payload.end());
        if (::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size())) {
            throw std::runtime_error("send failed");
        }
    }

    const std::pair<std::uint16_t, Bytes>& Receive() {
        while (true) {
            if (m_buffer.size() >= 8) {
                const std::size_t length = static_cast<std::size_t>(m_buffer[4]) << 24 |
                                           static_cast<std::size_t>(m_buffer[5]) << 16 |
                                           static_cast<std::size_t>(m_buffer[6]) << 8 | m_buffer[7];
                if (m_buffer.size() >= 8 + length) {
                    const auto end = m_buffer.begin() + static_cast<std::ptrdiff_t>(8 + length);
                    m_last.first = static_cast<std::uint16_t>(m_buffer[2] << 8 | m_buffer[3]);
                    m_last.second.assign(m_buffer.begin() + 8, end);
                    m_buffer.erase(m_buffer.begin(), end);
                    return m_last;
                }
            }
            std::uint8_t chunk[4096];
            const auto got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                throw std::runtime_error("connection closed");
            }
            m_buffer.insert(m_buffer.end(), chunk, chunk + got);
        }
    }

    int m_fd{-1};
    std::uint16_t m_address;
    Bytes m_buffer;
    std::pair<std::uint16_t, Bytes> m_last;
};

}  // namespace

int main(int argc, char** argv) {
    int requests = 2000;
    if (argc == 3 && std::string{argv[1]} == "--requests") {
        requests = std::atoi(argv[2]);
    }
    char dirTemplate[] = "/tmp/tdia-dm-figures-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    const std::string com = dir + "/com";
    std::filesystem::create_directory(com);
    std::filesystem::permissions(com, std::filesystem::perms::owner_all);
    ::setenv("TDIA_COM_DIR", com.c_str(), 1);

    px::com::runtime::Component_singleton runtime{false, ""};
    tdia::peer::Immobilizer immobilizer;
    immobilizer.SetVin("WTD0DM00000000042");
    ChildProcess application{TDIA_BINARY,
                             {{"TDIA_COM_DIR", com}, {"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR}}};
    ChildProcess dm{
        TDIA_DM_BINARY,
        {{"TDIA_COM_DIR", com}, {"TDIA_DOIP_PORT", "0"}, {"TDIA_DOIP_ADDRESS", "127.0.0.1"}}};
    if (!dm.WaitForStdout("listening on port ", std::chrono::seconds{30})) {
        std::fprintf(stderr, "tdia-dm did not start: %s\n", dm.Stderr().c_str());
        return 1;
    }
    const auto out = dm.Stdout();
    const auto port =
        static_cast<std::uint16_t>(std::stoul(out.substr(out.find("listening on port ") + 18)));
    const Bytes read{0x22, 0xF1, 0x90};
    // Until the application answers with the VIN through the Diagnostic Manager.
    const auto deadline = Clock::now() + std::chrono::seconds{60};
    while (true) {
        try {
            Tester probe{port, 0x0E00};
            if (probe.Request(read).at(0) == 0x62) {
                break;
            }
        } catch (const std::exception&) {
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "no answer through tdia-dm\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }

    const auto idleMiB = tdia::bench::StatusMiB(dm.Pid(), "VmRSS");
    std::printf("ReadDataByIdentifier 0xF190, %d requests per caller\n", requests);
    std::printf("%-32s %10s %10s %12s\n", "path", "p50 us", "p99 us", "requests/s");
    for (const int callers : {1, 8}) {
        const auto direct = tdia::bench::ConcurrentLatenciesEach(callers, requests, [](int) {
            const auto offers = px::com::binding::Find(kVinService, "1");
            const px::com::Handle_type handle{kVinService, qm::com::runtime::Instance_id{"1"},
                                              offers.at(0).endpoint};
            return [handle] {
                const auto reply = tdia::test::CallRaw(handle, 0, 1, tdia::test::MetaOnlyRequest());
                if (reply.code != 0) {
                    throw std::runtime_error("direct read failed");
                }
            };
        });
        std::printf("%-32s %10.1f %10.1f %12.0f\n",
                    (std::string{"direct call, "} + std::to_string(callers) + " caller(s)").c_str(),
                    direct.p50, direct.p99, direct.rate);
        std::vector<std::unique_ptr<Tester>> testers;
        for (int i = 0; i < callers; ++i) {
            testers.push_back(
                std::make_unique<Tester>(port, static_cast<std::uint16_t>(0x0E10 + i)));
        }
        const auto ticks = tdia::bench::CpuTicks(dm.Pid());
        const auto overDoip =
            tdia::bench::ConcurrentLatenciesEach(callers, requests, [&](int caller) {
                Tester* tester = testers[static_cast<std::size_t>(caller)].get();
                return [tester, &read] {
                    if (tester->Request(read).at(0) != 0x62) {
                        throw std::runtime_error("read over DoIP refused");
                    }
                };
            });
        const double cpuSeconds = static_cast<double>(tdia::bench::CpuTicks(dm.Pid()) - ticks) /
                                  tdia::bench::TicksPerSecond();
        std::printf(
            "%-32s %10.1f %10.1f %12.0f\n",
            (std::string{"DoIP via tdia-dm, "} + std::to_string(callers) + " tester(s)").c_str(),
            overDoip.p50, overDoip.p99, overDoip.rate);
        std::printf("  tdia-dm CPU per request: %.1f us\n",
                    cpuSeconds * 1e6 / (static_cast<double>(callers) * requests));
        if (callers == 8) {
            std::printf(
                "tdia-dm memory: idle %.1f MiB, 8 testers connected %.1f MiB, peak %.1f MiB\n",
                idleMiB, tdia::bench::StatusMiB(dm.Pid(), "VmRSS"),
                tdia::bench::StatusMiB(dm.Pid(), "VmHWM"));
        }
    }
    dm.Signal(SIGTERM);
    application.Signal(SIGTERM);
    dm.WaitExitStatus(std::chrono::seconds{10});
    application.WaitExitStatus(std::chrono::seconds{10});
    std::filesystem::remove_all(dir);
    return 0;
}

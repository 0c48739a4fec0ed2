// Figures of the Diagnostic Manager: ReadDataByIdentifier 0xF190 over DoIP on loopback from 1 and
// 8 testers (each on a connection of its own, one request at a time), against the same Read
// called directly over the communication runtime as tdia-peer does; the Diagnostic Manager's CPU
// time per request; its memory idle and with 8 testers connected.
//   dm_figures [--requests N]     N requests per tester (default 2000)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/latency.hpp"
#include "bench/process_stats.hpp"
#include "peer/vehicle_services.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/com_support.hpp"
#include "support/doip_tester.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using tdia::test::ChildProcess;

constexpr const char* kVinService =
    "zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber";

// One tester connection speaking raw DoIP to the entity 0x1010; anything but an answer ends the
// measurement.
class Tester {
  public:
    Tester(std::uint16_t port, std::uint16_t address)
        : m_doip{port, address, 0x1010, {/*receiveTimeoutSeconds=*/0, /*noDelay=*/true}} {
        if (m_doip.Activate() != 0x10) {
            throw std::runtime_error("routing activation refused");
        }
    }

    // One request; the UDS answer past acknowledgement and response pending.
    Bytes Request(const Bytes& uds) {
        if (!m_doip.Request(uds)) {
            throw std::runtime_error("send failed");
        }
        auto answer = m_doip.Answer();
        if (!answer) {
            throw std::runtime_error("diagnostic message refused, or the connection closed");
        }
        return std::move(*answer);
    }

  private:
    tdia::test::DoipTester m_doip;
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

// Figures of the real binary under the faults that peers and the platform can cause:
//
//   fault_figures slow-package-manager [--seconds S]
//       a package manager of 20 clusters that answers each call after 1.8 s, four clients reading
//       0x01AF over and over, and Reads of 0x01A6 meanwhile, from this process and from a new
//       process each time: how many were answered, and how long each took;
//   fault_figures namespace-flood [--seconds S]
//       a data-distribution service that announces 40,000 new namespaces every 100 ms: the
//       application's resident memory while it does, and after the service has gone;
//   fault_figures dlt-stop [--runs N]
//       time from SIGTERM to exit with libdlt's pipe directory missing, a file, or empty;
//   fault_figures early-stops [--runs N]
//       the exit status of runs stopped by SIGTERM or SIGINT in their first 20 ms.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_stats.hpp"
#include "peer/data_distribution.hpp"
#include "peer/package_manager.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/com_support.hpp"
#include "support/process.hpp"
#include "zul/services/diag/d_01a6/DataIdentifier_SWCLIdentification.h"
#include "zul/services/diag/d_01af/DataIdentifier_SoftwareCompositionListIdentification.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tdia::bench::Milliseconds;
using tdia::test::ChildProcess;
using tdia::test::NotifySocket;
using tdia::test::TempDir;
using Swcl = zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification;
using Swco = zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification;

std::string Self() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "fault_figures: %s\n", what.c_str());
    std::exit(1);
}

int Option(int argc, char** argv, const std::string& name, int fallback) {
    for (int index = 2; index + 1 < argc; ++index) {
        if (argv[index] == name) {
            return std::stoi(argv[index + 1]);
        }
    }
    return fallback;
}

std::map<std::string, std::string> Environment(const std::string& dir) {
    return {{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
            {"TDIA_COM_DIR", dir + "/com"},
            {"DLT_PIPE_DIR", dir},
            {"TDIA_LOG_CONSOLE", "error"}};
}

// This process's runtime in the application's directory.
std::string ComDirectory(const TempDir& dir) {
    const auto com = dir.Path() + "/com";
    std::filesystem::create_directories(com);
    std::filesystem::permissions(com, std::filesystem::perms::owner_all);
    ::setenv("TDIA_COM_DIR", com.c_str(), 1);
    return com;
}

template <class Interface>
px::com::Handle_type WaitForOffer() {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        try {
            return tdia::test::FindOne<Interface>();
        } catch (const std::exception&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    Die(std::string{"not offered: "} + Interface::service_id);
}

struct Latencies {
    std::vector<double> answered;
    int failed{0};
    void Print(const char* what) const {
        auto sorted = answered;
        std::sort(sorted.begin(), sorted.end());
        const auto over =
            std::count_if(sorted.begin(), sorted.end(), [](double ms) { return ms > 100.0; });
        std::printf("%s: %zu answered, %d failed, %ld over 100 ms", what, sorted.size(), failed,
                    static_cast<long>(over));
        if (!sorted.empty()) {
            std::printf(", median %.1f ms, max %.1f ms", sorted[sorted.size() / 2], sorted.back());
        }
        std::printf("\n");
    }
};

int SlowPackageManager(int seconds) {
    TempDir dir;
    ComDirectory(dir);
    px::com::runtime::Component_singleton runtime{false, ""};
    tdia::peer::PackageManager packageManager;
    std::vector<tdia::peer::PackageManager::Cluster> clusters;
    for (int index = 0; index < 20; ++index) {
        clusters.push_back({"Cluster" + std::to_string(index),
                            "1.0.0",
                            {tdia::peer::PackageManager::Executable(
                                "X" + std::to_string(index) + "__OKAN1_Exe", "1.2.3")}});
    }
    packageManager.SetClusters(clusters);
    packageManager.SetAnswerDelay(1800ms);
    ChildProcess application{TDIA_BINARY, Environment(dir.Path())};
    const auto swcl = WaitForOffer<Swcl>();
    const auto swco = WaitForOffer<Swco>();

    std::atomic<bool> running{true};
    std::atomic<int> swcoAnswered{0};
    std::atomic<int> swcoFailed{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            while (running) {
                try {
                    const auto reply =
                        tdia::test::CallRaw(swco, Swco::description_word, Swco::Read::method_id,
                                            tdia::test::MetaOnlyRequest(), 60s);
                    ++(reply.code == 0 ? swcoAnswered : swcoFailed);
                } catch (const std::exception&) {
                    ++swcoFailed;
                }
            }
        });
    }
    // Let the Reads of 0x01AF take the server first.
    std::this_thread::sleep_for(500ms);
    Latencies local;
    Latencies fresh;
    const auto end = Clock::now() + std::chrono::seconds{seconds};
    while (Clock::now() < end) {
        const auto start = Clock::now();
        try {
            const auto reply =
                tdia::test::CallRaw(swcl, Swcl::description_word, Swcl::Read::method_id,
                                    tdia::test::MetaOnlyRequest(), 10s);
            if (reply.code == 0) {
                local.answered.push_back(Milliseconds(Clock::now() - start));
            } else {
                ++local.failed;
            }
        } catch (const std::exception&) {
            ++local.failed;
        }
        const auto spawned = Clock::now();
        ChildProcess client{Self(), Environment(dir.Path()), {"read-01a6"}};
        if (client.WaitExitStatus(20s) == 0) {
            fresh.answered.push_back(Milliseconds(Clock::now() - spawned));
        } else {
            ++fresh.failed;
        }
        std::this_thread::sleep_for(50ms);
    }
    running = false;
    for (auto& reader : readers) {
        reader.join();
    }
    std::printf("slow package manager (20 clusters, each call answered after 1.8 s), %d s\n",
                seconds);
    std::printf("Reads of 0x01AF from 4 clients: %d answered, %d failed\n", swcoAnswered.load(),
                swcoFailed.load());
    local.Print("Reads of 0x01A6 from a connected client");
    fresh.Print("Reads of 0x01A6 from a new process each (start to exit)");
    application.Signal(SIGTERM);
    if (application.WaitExitStatus(20s) != 0) {
        Die("the application did not stop cleanly");
    }
    return 0;
}

// A new client: its runtime meets the application, waits for the offer of 0x01A6 and reads it
// once; status 0 when the answer came.
int ReadOnce() {
    px::com::runtime::Component_singleton runtime{false, ""};
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        try {
            const auto handle = tdia::test::FindOne<Swcl>();
            const auto reply =
                tdia::test::CallRaw(handle, Swcl::description_word, Swcl::Read::method_id,
                                    tdia::test::MetaOnlyRequest(), 10s);
            return reply.code == 0 ? 0 : 1;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return 1;
}

int NamespaceFlood(int seconds) {
    TempDir dir;
    ComDirectory(dir);
    px::com::runtime::Component_singleton runtime{false, ""};
    auto service = std::make_unique<tdia::peer::DataDistribution>();
    service->SetValue(0x04FE, {0x00, 0x10, 0x00});
    ChildProcess application{TDIA_BINARY, Environment(dir.Path())};
    if (!service->WaitForCalls(1, 20s)) {
        Die("the application did not read the data-distribution service");
    }
    const auto pid = application.Pid();
    std::printf("namespace flood: 40,000 new namespaces every 100 ms for %d s\n", seconds);
    std::printf("VmRSS before: %.1f MiB\n", tdia::bench::StatusMiB(pid, "VmRSS"));
    std::uint32_t next = 1000;
    const auto start = Clock::now();
    auto report = start + 5s;
    while (Clock::now() - start < std::chrono::seconds{seconds}) {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> hashes;
        hashes.reserve(40000);
        for (int index = 0; index < 40000; ++index) {
            hashes.emplace_back(next++, 1);
        }
        service->SetHashes(hashes);
        std::this_thread::sleep_for(100ms);
        if (Clock::now() >= report) {
            std::printf("VmRSS after %.0f s: %.1f MiB\n",
                        std::chrono::duration<double>(Clock::now() - start).count(),
                        tdia::bench::StatusMiB(pid, "VmRSS"));
            std::fflush(stdout);
            report += 5s;
        }
    }
    service.reset();
    std::this_thread::sleep_for(5s);
    std::printf("VmRSS 5 s after the service has gone: %.1f MiB (peak VmHWM %.1f MiB)\n",
                tdia::bench::StatusMiB(pid, "VmRSS"), tdia::bench::StatusMiB(pid, "VmHWM"));
    application.Signal(SIGTERM);
    if (application.WaitExitStatus(20s) != 0) {
        Die("the application did not stop cleanly");
    }
    return 0;
}

int DltStop(int runs) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {{"missing", [](const std::string&) {}},
                          {"a file", [](const std::string& path) { std::ofstream{path} << "x"; }},
                          {"an empty directory", [](const std::string& path) {
                               std::filesystem::create_directory(path);
                           }}};
    for (const auto& c : cases) {
        std::vector<double> stops;
        for (int run = 0; run < runs; ++run) {
            TempDir dir;
            const auto pipes = dir.Path() + "/pipes";
            c.make(pipes);
            NotifySocket notify{dir.Path() + "/notify"};
            auto environment = Environment(dir.Path());
            environment["DLT_PIPE_DIR"] = pipes;
            environment["NOTIFY_SOCKET"] = notify.Path();
            environment["TDIA_COM_DIR"] = "off";
            ChildProcess application{TDIA_BINARY, environment};
            // The first health checkpoint comes once the stop signals are handled.
            if (!notify.ReceiveUntil("WATCHDOG=1", 20s)) {
                Die("no health checkpoint");
            }
            const auto start = Clock::now();
            application.Signal(SIGTERM);
            if (application.WaitExitStatus(30s) != 0) {
                Die("the application did not stop cleanly");
            }
            stops.push_back(Milliseconds(Clock::now() - start));
        }
        std::sort(stops.begin(), stops.end());
        std::printf("stop with the DLT pipe directory %s: median %.1f ms, max %.1f ms (%d runs)\n",
                    c.name, stops[stops.size() / 2], stops.back(), runs);
    }
    return 0;
}

int EarlyStops(int runs) {
    std::mt19937 random{20261215};
    std::uniform_int_distribution<int> delay{0, 20000};
    std::map<int, int> statuses;
    for (int run = 0; run < runs; ++run) {
        TempDir dir;
        auto environment = Environment(dir.Path());
        environment["TDIA_COM_DIR"] = "off";
        ChildProcess application{TDIA_BINARY, environment};
        std::this_thread::sleep_for(std::chrono::microseconds{delay(random)});
        application.Signal(run % 2 == 0 ? SIGTERM : SIGINT);
        const auto status = application.WaitExitStatus(30s);
        ++statuses[status ? *status : -100];
    }
    std::printf("%d runs stopped by SIGTERM or SIGINT 0-20 ms after the start:", runs);
    for (const auto& [status, count] : statuses) {
        std::printf(" status %d: %d", status, count);
    }
    std::printf(" (-1: ended by the signal)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "slow-package-manager") {
        return SlowPackageManager(Option(argc, argv, "--seconds", 20));
    }
    if (mode == "read-01a6") {
        return ReadOnce();
    }
    if (mode == "namespace-flood") {
        return NamespaceFlood(Option(argc, argv, "--seconds", 25));
    }
    if (mode == "dlt-stop") {
        return DltStop(Option(argc, argv, "--runs", 5));
    }
    if (mode == "early-stops") {
        return EarlyStops(Option(argc, argv, "--runs", 100));
    }
    std::fprintf(stderr,
                 "usage: fault_figures slow-package-manager|namespace-flood|dlt-stop|early-stops "
                 "[--seconds S] [--runs N]\n");
    return 2;
}

// Times the real binary: start-up to the first main-loop pass, stop signal to exit, and the idle
// process's CPU time and resident memory.
//
//   process_figures [--runs N] [--idle-seconds S]
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "offer_watch.hpp"
#include "process_stats.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/process.hpp"
#include "support/provided_services.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tdia::bench::CpuTicks;
using tdia::bench::Median;
using tdia::bench::StatusField;
using tdia::test::ChildProcess;
using tdia::test::NotifySocket;
using tdia::test::TempDir;

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

struct Run {
    std::unique_ptr<ChildProcess> process;
    double startupMs;
};

std::unique_ptr<ChildProcess> StartApplication(NotifySocket& notify, const std::string& dir) {
    return std::make_unique<ChildProcess>(
        TDIA_BINARY, std::map<std::string, std::string>{{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                                                        {"NOTIFY_SOCKET", notify.Path()},
                                                        {"DLT_PIPE_DIR", dir},
                                                        {"TDIA_COM_DIR", dir + "/com"}});
}

Run StartToFirstLoopPass(NotifySocket& notify, const std::string& dir) {
    const auto started = Clock::now();
    auto process = StartApplication(notify, dir);
    // The start-up checkpoint, then the first loop pass.
    if (!notify.ReceiveUntil("WATCHDOG=1", 10s) || !notify.ReceiveUntil("WATCHDOG=1", 10s)) {
        throw std::runtime_error("the binary did not reach its main loop");
    }
    return Run{std::move(process), Milliseconds(Clock::now() - started)};
}

double StopToExit(ChildProcess& process) {
    const auto signalled = Clock::now();
    process.Signal(SIGTERM);
    const auto status = process.WaitExitStatus(10s);
    if (status != 0) {
        throw std::runtime_error("the binary did not exit with status 0: " +
                                 (status ? std::to_string(*status) : std::string{"running"}) +
                                 "\n" + process.Stderr());
    }
    return Milliseconds(Clock::now() - signalled);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 20;
    int idleSeconds = 60;
    for (int index = 1; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--runs") == 0) {
            runs = std::stoi(argv[index + 1]);
        } else if (std::strcmp(argv[index], "--idle-seconds") == 0) {
            idleSeconds = std::stoi(argv[index + 1]);
        }
    }
    TempDir dir;
    NotifySocket notify{dir.Path() + "/notify"};
    // This process plays a Diagnostic Manager that watches for the application's services.
    ::setenv("TDIA_COM_DIR", (dir.Path() + "/com").c_str(), 1);
    px::com::runtime::Component_singleton runtime{false, ""};

    std::vector<double> startups;
    std::vector<double> stops;
    for (int run = 0; run < runs; ++run) {
        auto started = StartToFirstLoopPass(notify, dir.Path());
        startups.push_back(started.startupMs);
        stops.push_back(StopToExit(*started.process));
        while (notify.Receive(0ms)) {
        }
    }
    std::vector<double> offered;
    for (int run = 0; run < runs; ++run) {
        tdia::bench::LastOfferWatch watch;
        const auto started = Clock::now();
        auto process = StartApplication(notify, dir.Path());
        const auto lastSeen = watch.Wait(10s);
        if (!lastSeen) {
            throw std::runtime_error("the application's services were not seen");
        }
        offered.push_back(Milliseconds(*lastSeen - started));
        StopToExit(*process);
        while (notify.Receive(0ms)) {
        }
    }
    std::printf("exec to first main-loop pass: median %.2f ms, min %.2f, max %.2f (%d runs)\n",
                Median(startups), *std::min_element(startups.begin(), startups.end()),
                *std::max_element(startups.begin(), startups.end()), runs);
    std::printf("exec to last service seen:    median %.2f ms, min %.2f, max %.2f (%d runs)\n",
                Median(offered), *std::min_element(offered.begin(), offered.end()),
                *std::max_element(offered.begin(), offered.end()), runs);
    std::printf("SIGTERM to exit:              median %.2f ms, min %.2f, max %.2f (%d runs)\n",
                Median(stops), *std::min_element(stops.begin(), stops.end()),
                *std::max_element(stops.begin(), stops.end()), runs);

    auto idle = StartToFirstLoopPass(notify, dir.Path());
    const pid_t pid = idle.process->Pid();
    const long before = CpuTicks(pid);
    // Keep reading the notifications: a service manager does, and a full socket would block the
    // sender.
    const auto idleEnd = Clock::now() + std::chrono::seconds{idleSeconds};
    while (Clock::now() < idleEnd) {
        notify.Receive(
            std::chrono::duration_cast<std::chrono::milliseconds>(idleEnd - Clock::now()));
    }
    const long after = CpuTicks(pid);
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cpuSeconds = static_cast<double>(after - before) / ticksPerSecond;
    std::printf("idle CPU over %d s:            %.3f s = %.4f %% of one core (tick %.0f ms)\n",
                idleSeconds, cpuSeconds, 100.0 * cpuSeconds / idleSeconds, 1000.0 / ticksPerSecond);
    std::printf("resident memory:              VmRSS %s, VmHWM %s\n",
                StatusField(pid, "VmRSS").c_str(), StatusField(pid, "VmHWM").c_str());
    StopToExit(*idle.process);
    return 0;
}

// Times the real binary: start-up to the first main-loop pass, stop signal to exit (also on one
// busy CPU with the signal sent right after a health checkpoint, and while the
// communication-alive flag sender waits for a state manager that does not answer), and the idle
// process's CPU time and resident memory. Where network namespaces can be made, the binary runs
// in one with the adaptive partition's interface, so that the stop is timed with the sender of
// the broadcast frame running (seen at a receiver on the other end of the link).
//
//   process_figures [--runs N] [--loaded-stops N] [--cpu C] [--idle-seconds S]
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <vector>

#include "bench/latency.hpp"
#include "monitoring/kn_frame_settings.hpp"
#include "offer_watch.hpp"
#include "peer/com_alive.hpp"
#include "peer/vehicle_services.hpp"
#include "process_stats.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/network_namespace.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tdia::bench::CpuTicks;
using tdia::bench::Median;
using tdia::bench::Milliseconds;
using tdia::bench::StatusField;
using tdia::test::ChildProcess;
using tdia::test::NotifySocket;
using tdia::test::TempDir;

struct Run {
    std::unique_ptr<ChildProcess> process;
    double startupMs;
};

// The node's network with a receiver of the frames, where namespaces can be made.
struct FrameWatch {
    tdia::test::FrameNetwork network{tavri::net::kAdaptiveKnFrame.interfaceName,
                                     tavri::net::kAdaptiveKnFrame.sourceAddress};
    std::unique_ptr<tdia::test::FrameReceiver> receiver = network.NetworkReceiver(
        tavri::net::kAdaptiveKnFrame.destinationAddress, tavri::net::kAdaptiveKnFrame.port);
};
std::unique_ptr<FrameWatch> g_frames;

std::unique_ptr<ChildProcess> StartApplication(NotifySocket& notify, const std::string& dir) {
    std::optional<tdia::test::NetworkNamespace::Scope> inside;
    if (g_frames) {
        inside.emplace(g_frames->network.sender);
    }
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
    if (g_frames) {
        // A frame sent after this point shows the sender running. The signal follows the frame
        // at once, when the sender has its whole sleep before it: the longest stop.
        g_frames->receiver->Drain();
        if (!g_frames->receiver->Receive(5s)) {
            throw std::runtime_error("no frame from the sender\n" + process.Stderr());
        }
    }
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

// While it exists the calling thread runs on one CPU only, beside a thread that keeps that CPU
// busy. A process that the calling thread starts meanwhile inherits the CPU.
class OneBusyCpu {
  public:
    explicit OneBusyCpu(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(cpu), &one);
        if (::pthread_getaffinity_np(::pthread_self(), sizeof m_saved, &m_saved) != 0 ||
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) {
            throw std::runtime_error("cannot run on CPU " + std::to_string(cpu));
        }
        m_busy = std::thread{[this] {
            while (!m_stop.load(std::memory_order_relaxed)) {
            }
        }};
        ::pthread_setaffinity_np(m_busy.native_handle(), sizeof one, &one);
    }
    ~OneBusyCpu() {
        m_stop = true;
        m_busy.join();
        ::pthread_setaffinity_np(::pthread_self(), sizeof m_saved, &m_saved);
    }
    OneBusyCpu(const OneBusyCpu&) = delete;
    OneBusyCpu& operator=(const OneBusyCpu&) = delete;

  private:
    cpu_set_t m_saved{};
    std::atomic<bool> m_stop{false};
    std::thread m_busy;
};

// The last CPU this process may run on.
int LastAllowedCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) {
            last = cpu;
        }
    }
    return last;
}

// SIGTERM sent the moment the first loop pass's health checkpoint is seen, so that it lands while
// main goes from its checkpoint to its wait; the application, the busy thread and the signalling
// thread share one CPU.
std::vector<double> StopsRightAfterACheckpoint(NotifySocket& notify, const std::string& dir,
                                               int runs, int cpu) {
    std::vector<double> stops;
    OneBusyCpu busy{cpu};
    for (int run = 0; run < runs; ++run) {
        auto process = StartApplication(notify, dir);
        // The start-up checkpoint, then the first loop pass's.
        if (!notify.ReceiveUntil("WATCHDOG=1", 60s) || !notify.ReceiveUntil("WATCHDOG=1", 60s)) {
            throw std::runtime_error("the binary did not reach its main loop");
        }
        stops.push_back(StopToExit(*process));
        while (notify.Receive(0ms)) {
        }
    }
    return stops;
}

}  // namespace

int main(int argc, char** argv) {
    tdia::test::PrepareNetworkNamespaces();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int runs = 20;
    int idleSeconds = 60;
    int loadedStops = 100;
    int cpu = LastAllowedCpu();
    for (int index = 1; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--runs") == 0) {
            runs = std::stoi(argv[index + 1]);
        } else if (std::strcmp(argv[index], "--loaded-stops") == 0) {
            loadedStops = std::stoi(argv[index + 1]);
        } else if (std::strcmp(argv[index], "--cpu") == 0) {
            cpu = std::stoi(argv[index + 1]);
        } else if (std::strcmp(argv[index], "--idle-seconds") == 0) {
            idleSeconds = std::stoi(argv[index + 1]);
        }
    }
    if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
        std::printf("the binary runs without its network, the sender ends at once: %s\n",
                    reason->c_str());
    } else {
        g_frames = std::make_unique<FrameWatch>();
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
    // A conversation becomes active and the state manager holds the request: the stop comes
    // while the flag sender waits for the answer.
    std::vector<double> waitingStops;
    {
        tdia::peer::StateManagerComAlive stateManager;
        tdia::peer::DiagnosticConversation conversation{"1"};
        for (int run = 0; run < runs; ++run) {
            conversation.SetActive(false);
            stateManager.AnswerWith(tdia::peer::StateManagerComAlive::Answer::kAtOnce);
            const auto calls = stateManager.Calls().size();
            auto started = StartToFirstLoopPass(notify, dir.Path());
            // The release that the sender sends when it finds the state manager.
            if (stateManager.WaitForCalls(calls + 1).size() != calls + 1) {
                throw std::runtime_error("the state manager was not released");
            }
            stateManager.AnswerWith(tdia::peer::StateManagerComAlive::Answer::kHold);
            conversation.SetActive(true);
            if (stateManager.WaitForCalls(calls + 2).size() != calls + 2) {
                throw std::runtime_error("the state manager was not requested");
            }
            waitingStops.push_back(StopToExit(*started.process));
            stateManager.AnswerHeld();
            while (notify.Receive(0ms)) {
            }
        }
    }
    std::printf("exec to first main-loop pass: median %.2f ms, min %.2f, max %.2f (%d runs)\n",
                tdia::bench::Median(startups), *std::min_element(startups.begin(), startups.end()),
                *std::max_element(startups.begin(), startups.end()), runs);
    std::printf("exec to last service seen:    median %.2f ms, min %.2f, max %.2f (%d runs)\n",
                tdia::bench::Median(offered), *std::min_element(offered.begin(), offered.end()),
                *std::max_element(offered.begin(), offered.end()), runs);
    std::printf("SIGTERM to exit%s median %.2f ms, min %.2f, max %.2f (%d runs)\n",
                g_frames ? " just after a frame:" : ":             ", tdia::bench::Median(stops),
                *std::min_element(stops.begin(), stops.end()),
                *std::max_element(stops.begin(), stops.end()), runs);
    if (loadedStops > 0) {
        const auto loaded = StopsRightAfterACheckpoint(notify, dir.Path(), loadedStops, cpu);
        const auto late =
            std::count_if(loaded.begin(), loaded.end(), [](double stop) { return stop > 500.0; });
        std::printf(
            "SIGTERM to exit, right after a checkpoint, on busy CPU %d: median %.2f ms, max %.2f, "
            "%ld over 500 ms (%d runs)\n",
            cpu, tdia::bench::Median(loaded), *std::max_element(loaded.begin(), loaded.end()),
            static_cast<long>(late), loadedStops);
    }
    std::printf(
        "SIGTERM to exit, flag sender waiting for the state manager: median %.2f ms, "
        "min %.2f, max %.2f (%d runs)\n",
        tdia::bench::Median(waitingStops),
        *std::min_element(waitingStops.begin(), waitingStops.end()),
        *std::max_element(waitingStops.begin(), waitingStops.end()), runs);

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
    g_frames.reset();
    return 0;
}

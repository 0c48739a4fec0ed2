// How late the broadcast frame's period runs, seen where it matters: at a receiver on the
// in-vehicle side. The real binary runs in partition "AO" in a network namespace of its own whose
// interface is the adaptive node's; the receiver, in the namespace at the other end of the link,
// takes the kernel's receive time of every frame. The lateness of a period is the gap between
// two frames minus 400 ms.
//
//   kn_frame_lateness [--frame-seconds S]      (300 by default)
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "monitoring/kn_frame_settings.hpp"
#include "support/network_namespace.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;

double Percentile(const std::vector<double>& sorted, double fraction) {
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
    tdia::test::PrepareNetworkNamespaces();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int seconds = 300;
    for (int index = 1; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--frame-seconds") == 0) {
            seconds = std::stoi(argv[index + 1]);
        }
    }
    if (const auto reason = tdia::test::NetworkNamespacesUnavailable()) {
        std::printf("frame lateness not measured: %s\n", reason->c_str());
        return 0;
    }
    const auto& settings = tavri::net::kAdaptiveKnFrame;
    tdia::test::FrameNetwork network{settings.interfaceName, settings.sourceAddress};
    const auto receiver = network.NetworkReceiver(settings.destinationAddress, settings.port);
    tdia::test::TempDir dir;
    std::unique_ptr<tdia::test::ChildProcess> application;
    {
        tdia::test::NetworkNamespace::Scope inside{network.sender};
        application = std::make_unique<tdia::test::ChildProcess>(
            TDIA_BINARY,
            std::map<std::string, std::string>{{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                                               {"TDIA_COM_DIR", dir.Path() + "/com"},
                                               {"DLT_PIPE_DIR", dir.Path()}});
    }
    auto previous = receiver->Receive(10s);
    if (!previous) {
        std::fprintf(stderr, "no frame arrived\n%s", application->Stderr().c_str());
        return 1;
    }
    std::vector<double> lateness;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds{seconds};
    while (std::chrono::steady_clock::now() < end) {
        auto frame = receiver->Receive(2s);
        if (!frame) {
            std::fprintf(stderr, "the frames stopped\n%s", application->Stderr().c_str());
            return 1;
        }
        const std::chrono::duration<double, std::milli> gap = frame->arrival - previous->arrival;
        lateness.push_back(gap.count() - 400.0);
        previous = std::move(frame);
    }
    application->Signal(SIGTERM);
    application->WaitExitStatus(10s);

    std::sort(lateness.begin(), lateness.end());
    std::printf(
        "frame period lateness over %d s (%zu periods): p50 %.3f ms, p99 %.3f ms, max %.3f ms, "
        "min %.3f ms\n",
        seconds, lateness.size(), Percentile(lateness, 0.5), Percentile(lateness, 0.99),
        lateness.back(), lateness.front());
    return 0;
}

// A component in a process of its own, for tests across processes: registers with state
// management under the name given as its only argument, writes one line "<identifier> <state>"
// to standard output for each state it receives, confirms it with 0, and ends on SIGTERM or
// SIGINT with status 0.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "ara/stm/component_client.h"
#include "px/com/runtime/component_singleton.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <component name>\n", argv[0]);
        return 2;
    }
    // Blocked before any thread starts, so that only the wait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        px::com::runtime::Component_singleton runtime{false, ""};
        auto client = ara::stm::createComponentClient(
            argv[1], [](ara::stm::ComponentClient& self, std::uint32_t identifier,
                        const std::string& state) {
                std::printf("%u %s\n", static_cast<unsigned>(identifier), state.c_str());
                std::fflush(stdout);
                self.ConfirmComponentState(identifier, state, 0);
            });
        int received = 0;
        sigwait(&stopSignals, &received);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}

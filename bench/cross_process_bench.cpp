// A small method call to another process through the runtime beside a raw echo of the same
// bytes over a local socket between the same two processes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "comtest/Calculator.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "support/process.hpp"

namespace {

using tdia::test::ChildProcess;

struct Peer {
    Peer() {
        ::setenv("TDIA_COM_DIR", (dir.Path() + "/com").c_str(), 1);
        runtime = std::make_unique<px::com::runtime::Component_singleton>(false, "");
        process = std::make_unique<ChildProcess>(
            TDIA_COM_PEER,
            std::map<std::string, std::string>{{"TDIA_COM_DIR", dir.Path() + "/com"}});
        process->Command("offer A", "ok offer A");
        process->Command("echo " + dir.Path() + "/echo.sock", "ok echo");
        for (int pass = 0; pass < 1000; ++pass) {
            const auto handles =
                comtest::proxy::CalculatorProxy::FindService(qm::com::runtime::Instance_id{"A"});
            if (!handles.empty()) {
                proxy = std::make_unique<comtest::proxy::CalculatorProxy>(handles.front());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
        echo = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir.Path() + "/echo.sock";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(echo, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::abort();
        }
    }
    ~Peer() { ::close(echo); }

    tdia::test::TempDir dir;
    std::unique_ptr<px::com::runtime::Component_singleton> runtime;
    std::unique_ptr<ChildProcess> process;
    std::unique_ptr<comtest::proxy::CalculatorProxy> proxy;
    int echo{-1};
};

Peer& ThePeer() {
    static Peer peer;
    return peer;
}

void CrossProcessCall(benchmark::State& state) {
    auto& proxy = *ThePeer().proxy;
    std::uint32_t value = 0;
    for (auto _ : state) {
        value = proxy.Add(value, 1).get().dataElement1;
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(CrossProcessCall)->UseRealTime();

// The request of Add (header and two numbers) there, the same number of bytes back.
void RawEcho(benchmark::State& state) {
    const int fd = ThePeer().echo;
    std::uint8_t message[px::com::someip::kHeaderSize + 8] = {};
    std::uint8_t reply[sizeof message];
    for (auto _ : state) {
        ::send(fd, message, sizeof message, MSG_NOSIGNAL);
        std::size_t received = 0;
        while (received < sizeof reply) {
            const ssize_t now = ::recv(fd, reply + received, sizeof reply - received, 0);
            if (now <= 0) {
                state.SkipWithError("the echo ended");
                return;
            }
            received += static_cast<std::size_t>(now);
        }
    }
}
BENCHMARK(RawEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

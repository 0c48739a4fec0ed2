// Another process for the cross-process tests: it offers Calculator instances and follows
// commands read line by line from standard input, answering "ok" on standard output:
//   offer <instance> | withdraw <instance> | level <value> | block | echo <socket path> |
//   nofile <count> | exit
// With "block", Add never answers (until the process is killed). With "echo" it listens on a
// local socket and sends back whatever one client sends, for comparing with a raw exchange.
// "nofile" lowers the number of descriptors the process may hold.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "comtest/Calculator.h"
#include "px/com/runtime/component_singleton.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_never;
bool g_block = false;

class Calculator_impl : public comtest::skeleton::CalculatorSkeleton {
  public:
    explicit Calculator_impl(const std::string& instance)
        : CalculatorSkeleton{qm::com::runtime::Instance_id{instance},
                             px::com::Method_call_processing_mode::kEvent} {
        Level.Update(0);
        Names.Update({instance});
    }
    ~Calculator_impl() override { StopOfferService(); }

    qm::com::Future<comtest::Calculator::Add::Output> Add(std::uint32_t a,
                                                          std::uint32_t b) override {
        std::unique_lock<std::mutex> lock{g_mutex};
        g_never.wait(lock, [] { return !g_block; });
        return qm::com::MakeReadyFuture(comtest::Calculator::Add::Output{a + b});
    }
};

// Accepts one client and echoes its bytes until it goes.
std::thread Echo(const std::string& path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    return std::thread{[listener] {
        const int client = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        for (;;) {
            const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
            if (received <= 0 || ::send(client, buffer, static_cast<std::size_t>(received),
                                        MSG_NOSIGNAL) != received) {
                break;
            }
        }
        ::close(client);
        ::close(listener);
    }};
}

}  // namespace

int main() {
    std::thread echo;
    px::com::runtime::Component_singleton runtime{false, ""};
    std::map<std::string, std::unique_ptr<Calculator_impl>> services;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words{line};
        std::string command;
        std::string argument;
        words >> command >> argument;
        if (command == "offer") {
            auto& service = services[argument];
            service = std::make_unique<Calculator_impl>(argument);
            service->OfferService();
        } else if (command == "withdraw") {
            services.erase(argument);
        } else if (command == "level") {
            for (auto& service : services) {
                service.second->Level.Update(static_cast<std::uint32_t>(std::stoul(argument)));
            }
        } else if (command == "block") {
            std::lock_guard<std::mutex> lock{g_mutex};
            g_block = true;
        } else if (command == "echo") {
            echo = Echo(argument);
        } else if (command == "nofile") {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(std::stoul(argument));
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                std::cout << "failed " << line << std::endl;
                continue;
            }
        } else if (command == "exit") {
            break;
        }
        std::cout << "ok " << line << std::endl;
    }
    services.clear();
    if (echo.joinable()) {
        echo.detach();
    }
    return 0;
}

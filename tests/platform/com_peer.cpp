// Another process for the cross-process tests: it offers Calculator instances and follows
// commands read line by line from standard input, answering "ok" on standard output:
//   offer <instance> | withdraw <instance> | level <value> | levels <first> <last> |
//   tick <value> | block | unblock | echo <socket path> | nofile <count> |
//   call <instance> <threads> <calls each> | find <instance> | fresh <instance> <calls> |
//   watch <instance> | seen | unwatch | exit
// With "block", Add does not answer until "unblock" (it writes "Add held" on standard error).
// "tick" sends the event Tick of every instance. With "echo" it listens on a local socket and
// sends back whatever one client sends, for comparing with a raw exchange. "levels" sets the
// field Level of every instance to each value in turn. "nofile" lowers the number of descriptors
// the process may hold. "call" finds the instance (offered by another process), makes the calls
// of Add from that many threads at once and answers "ok call <instance> <correct
// answers>/<calls>". "find" waits up to 10 s until the instance is offered by another process,
// without calling it. "fresh" makes the calls of Add one after the other, each through a proxy of
// its own (so each under a client identifier of its own), and answers "ok fresh <instance>
// <correct answers>/<calls>". "watch" subscribes to Tick through a proxy of its own that stays,
// once the subscription is taken on; "seen" answers "ok seen <the last Tick received>"; "unwatch"
// drops the watching proxies. A command that fails answers "failed <command>" instead of "ok".
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comtest/Calculator.h"
#include "px/com/runtime/component_singleton.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_unblocked;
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
        if (g_block) {
            std::cerr << "Add held" << std::endl;
            g_unblocked.wait(lock, [] { return !g_block; });
        }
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

px::com::ServiceHandleContainer Found(const std::string& instance) {
    px::com::ServiceHandleContainer handles;
    for (int pass = 0; pass < 1000 && handles.empty(); ++pass) {
        handles =
            comtest::proxy::CalculatorProxy::FindService(qm::com::runtime::Instance_id{instance});
        if (handles.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    }
    return handles;
}

// One call of Add answered right, within 10 s.
bool AddsUp(comtest::proxy::CalculatorProxy& proxy, std::uint32_t a, std::uint32_t b) {
    try {
        auto result = proxy.Add(a, b);
        return result.wait_for(std::chrono::seconds{10}) == qm::com::FutureStatus::kReady &&
               result.get().dataElement1 == a + b;
    } catch (const std::exception&) {
        return false;
    }
}

std::string Fresh(const std::string& instance, int calls) {
    const auto handles = Found(instance);
    int correct = 0;
    for (int call = 0; call < calls && !handles.empty(); ++call) {
        comtest::proxy::CalculatorProxy proxy{handles.front()};
        correct += AddsUp(proxy, 1, static_cast<std::uint32_t>(call)) ? 1 : 0;
    }
    return std::to_string(correct) + "/" + std::to_string(calls);
}

// The proxies that watch Tick, and the last Tick they received.
std::vector<std::unique_ptr<comtest::proxy::CalculatorProxy>> g_watchers;
std::atomic<std::uint32_t> g_lastTick{0};

bool Watch(const std::string& instance) {
    const auto handles = Found(instance);
    if (handles.empty()) {
        return false;
    }
    auto proxy = std::make_unique<comtest::proxy::CalculatorProxy>(handles.front());
    auto* tick = &proxy->Tick;
    tick->SetReceiveHandler([tick] {
        tick->Update();
        for (const auto& sample : tick->GetCachedSamples()) {
            g_lastTick = *sample;
        }
        tick->Cleanup();
    });
    tick->Subscribe(px::com::Event_cache_update_policy::kNewestN, 1);
    for (int pass = 0; pass < 1000; ++pass) {
        if (tick->GetSubscriptionState() == px::com::Subscription_state::kSubscribed) {
            g_watchers.push_back(std::move(proxy));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return false;
}

// Each thread adds its own numbers; an answer counts when it is right and arrives in time.
std::string Call(const std::string& instance, int threads, int callsEach) {
    using comtest::proxy::CalculatorProxy;
    const auto handles = Found(instance);
    if (handles.empty()) {
        return "0/" + std::to_string(threads * callsEach);
    }
    CalculatorProxy proxy{handles.front()};
    std::atomic<int> correct{0};
    std::vector<std::thread> callers;
    for (int thread = 0; thread < threads; ++thread) {
        callers.emplace_back([&, thread] {
            for (int call = 0; call < callsEach; ++call) {
                if (AddsUp(proxy, static_cast<std::uint32_t>(thread * 100000),
                           static_cast<std::uint32_t>(call))) {
                    ++correct;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    return std::to_string(correct.load()) + "/" + std::to_string(threads * callsEach);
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
        if (command == "call") {
            int threads = 1;
            int callsEach = 1;
            words >> threads >> callsEach;
            std::cout << "ok call " << argument << " " << Call(argument, threads, callsEach)
                      << std::endl;
            continue;
        }
        if (command == "fresh") {
            int calls = 1;
            words >> calls;
            std::cout << "ok fresh " << argument << " " << Fresh(argument, calls) << std::endl;
            continue;
        }
        if (command == "seen") {
            std::cout << "ok seen " << g_lastTick.load() << std::endl;
            continue;
        }
        if (command == "watch" && !Watch(argument)) {
            std::cout << "failed " << line << std::endl;
            continue;
        }
        if (command == "unwatch") {
            g_watchers.clear();
        }
        if (command == "find") {
            std::cout << (Found(argument).empty() ? "failed " : "ok ") << line << std::endl;
            continue;
        }
        if (command == "offer") {
            auto service = std::make_unique<Calculator_impl>(argument);
            try {
                service->OfferService();
            } catch (const std::exception& error) {
                std::cerr << error.what() << std::endl;
                std::cout << "failed " << line << std::endl;
                continue;
            }
            services[argument] = std::move(service);
        } else if (command == "withdraw") {
            services.erase(argument);
        } else if (command == "level") {
            for (auto& service : services) {
                service.second->Level.Update(static_cast<std::uint32_t>(std::stoul(argument)));
            }
        } else if (command == "levels") {
            std::uint32_t last = 0;
            words >> last;
            for (auto value = static_cast<std::uint32_t>(std::stoul(argument)); value <= last;
                 ++value) {
                for (auto& service : services) {
                    service.second->Level.Update(value);
                }
            }
        } else if (command == "tick") {
            for (auto& service : services) {
                service.second->Tick.Send(static_cast<std::uint32_t>(std::stoul(argument)));
            }
        } else if (command == "block" || command == "unblock") {
            {
                std::lock_guard<std::mutex> lock{g_mutex};
                g_block = command == "block";
            }
            g_unblocked.notify_all();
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
    g_watchers.clear();
    services.clear();
    if (echo.joinable()) {
        echo.detach();
    }
    return 0;
}

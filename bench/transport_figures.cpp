// Figures of the cross-process transport, measured on the real binary:
//
//   transport_figures reads [--seconds S] [--rounds R] [--connections N]
//       Reads of data identifier 0x01A6 from 1, 4 and 16 client processes, each with a
//       connection of its own, against the application (with its default server pool and with
//       one server thread) and, interleaved in the same run, against a minimal
//       thread-per-connection server that answers the same bytes over the same kind of socket:
//       reads per second, p50 and p99 latency, and the server's CPU time per read, with the
//       median over the rounds of each round's ratio to the baseline. At one connection the
//       baseline is a blocking ping-pong: one request at a time.
//   transport_figures syscalls [--seconds S] [--rounds R] [--connections N] [--tracepoints 1]
//       The system calls per Read of the application and of the baseline server (every thread,
//       counted by strace -c while the clients run) at 1 and 16 connections; with
//       --tracepoints 1 counted by perf stat from the kernel's tracepoints instead, which does
//       not stop the threads at each call (needs perf and the rights to trace).
//   --connections N measures at N connections alone (for a profiler attached meanwhile).
//   transport_figures roundtrip [--rounds R]
//       A call to a peer process through this process's runtime, against a blocking ping-pong of
//       the same bytes with that process over a local socket, interleaved: p50, p99 and the
//       calling process's CPU time per call, the median of the rounds' ratios, and the system
//       calls per call of the calling process and of the peer.
//   transport_figures peers [--runs N]
//       The application's resident memory with 1, 10 and 50 peer processes, the peers' memory
//       together, and the time from exec to the application's last offer seen by a peer.
//   transport_figures abuse [--unread N] [--slow N] [--slow-hello N] [--silent N]
//                           [--subscriptions N] [--offers N] [--descriptor-limit 0|1]
//       The application's memory and time while faulty peers of the same user abuse it: replies
//       never read, messages that never complete (from connections without and with a hello),
//       connections that never say who they are, subscriptions of connections that closed, a
//       peer offering very many instances, connections waiting at the descriptor limit. A row
//       whose count is 0 is left out.
//
// TDIA_FIGURES_BINARY names another build of the application to measure instead, for figures
// before and after a change.
//
// The client and baseline-server processes are this program again, started with an internal
// first argument.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "comtest/Calculator.h"
#include "offer_watch.hpp"
#include "process_stats.hpp"
#include "px/com/binding/binding.h"
#include "px/com/runtime/component_singleton.h"
#include "support/com_support.hpp"
#include "support/process.hpp"
#include "support/provided_services.hpp"
#include "support/raw_peer.hpp"
#include "zul/services/diag/d_01a6/DataIdentifier_SWCLIdentification.h"

namespace {

using namespace std::chrono_literals;
using namespace tdia::bench;
using namespace tdia::test;
using Clock = std::chrono::steady_clock;
using tdia::test::ChildProcess;
using tdia::test::TempDir;
using Swcl = zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification;

std::string Self() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

std::string ToHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text += digits[byte >> 4U];
        text += digits[byte & 0xFU];
    }
    return text;
}

Bytes FromHex(const std::string& text) {
    Bytes bytes;
    for (std::size_t index = 0; index + 1 < text.size(); index += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

// A figure that cannot be taken. Thrown, not exited with: the processes started for it end as
// the stack unwinds, instead of living on without a parent.
struct Fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Die(const std::string& what) {
    throw Fatal{what};
}

// ---------------------------------------------------------------------------------------------
// The application and what a raw peer learns from it.

const char* Binary() {
    const char* other = std::getenv("TDIA_FIGURES_BINARY");
    return other != nullptr ? other : TDIA_BINARY;
}

class Application {
  public:
    // descriptors: the limit of descriptors the application may hold, 0 for the one it inherits.
    // extra: further platform settings, such as the size of the server pool.
    explicit Application(const std::string& dir, int descriptors = 0,
                         const std::map<std::string, std::string>& extra = {})
        : m_comDir{dir + "/com"} {
        std::filesystem::create_directories(m_comDir);
        std::filesystem::permissions(m_comDir, std::filesystem::perms::owner_all);
        std::map<std::string, std::string> environment{{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                                                       {"TDIA_COM_DIR", m_comDir},
                                                       {"DLT_PIPE_DIR", dir},
                                                       {"TDIA_LOG_CONSOLE", "warn"}};
        environment.insert(extra.begin(), extra.end());
        // prlimit runs the application in its own process, with the limit set.
        m_process = descriptors == 0
                        ? std::make_unique<ChildProcess>(Binary(), environment)
                        : std::make_unique<ChildProcess>(
                              "/usr/bin/prlimit", environment,
                              std::vector<std::string>{"--nofile=" + std::to_string(descriptors),
                                                       Binary()});
        m_socket = m_comDir + "/" + std::to_string(m_process->Pid()) + ".sock";
        // The probe learns the number of 0x01A6 from the offers and keeps the reply to a Read.
        const auto deadline = Clock::now() + 20s;
        int fd = -1;
        while (fd < 0 && Clock::now() < deadline) {
            fd = ConnectTo(m_socket);
            if (fd < 0) {
                std::this_thread::sleep_for(5ms);
            }
        }
        if (fd < 0 || !SendAll(fd, Hello(static_cast<std::uint32_t>(::getpid())))) {
            Die("the application does not listen: " + m_process->Stderr());
        }
        Bytes frame;
        while (Clock::now() < deadline && Readable(fd, 20s) && ReceiveFrame(fd, frame)) {
            const auto offer = AsOffer(frame);
            if (offer && offer->service == Swcl::service_id && offer->instance == "1") {
                m_number = offer->number;
                break;
            }
        }
        if (m_number == 0) {
            Die("0x01A6 was not offered");
        }
        m_request = ReadRequest(1, 1);
        if (!SendAll(fd, m_request)) {
            Die("the probe's Read failed");
        }
        while (Readable(fd, 20s) && ReceiveFrame(fd, frame)) {
            if (IsReply(frame)) {
                m_reply = frame;
                break;
            }
        }
        ::close(fd);
        if (m_reply.empty()) {
            Die("no reply to the probe's Read");
        }
    }
    ~Application() {
        m_process->Signal(SIGTERM);
        if (m_process->WaitExitStatus(20s) != 0) {
            std::fprintf(stderr, "the application did not stop cleanly:\n%s\n",
                         m_process->Stderr().c_str());
        }
    }

    Bytes ReadRequest(std::uint16_t clientId, std::uint16_t session) const {
        return Request(m_number, Swcl::Read::method_id,
                       static_cast<std::uint8_t>(Swcl::description_word >> 16U), clientId, session,
                       tdia::test::MetaOnlyRequest());
    }

    pid_t Pid() const { return m_process->Pid(); }
    const std::string& Socket() const { return m_socket; }
    const std::string& ComDir() const { return m_comDir; }
    std::uint16_t Number() const { return m_number; }
    const Bytes& TheRequest() const { return m_request; }
    const Bytes& TheReply() const { return m_reply; }
    std::string Stderr() const { return m_process->Stderr(); }
    double RssMiB() const { return StatusMiB(Pid(), "VmRSS"); }
    double PeakMiB() const { return StatusMiB(Pid(), "VmHWM"); }

    // Waits until the application has used no CPU for a while: it has done what it was given.
    void Settle(std::chrono::milliseconds quiet = 300ms, std::chrono::seconds limit = 300s) const {
        const auto end = Clock::now() + limit;
        long before = CpuTicks(Pid());
        while (Clock::now() < end) {
            std::this_thread::sleep_for(quiet);
            const long now = CpuTicks(Pid());
            if (now == before) {
                return;
            }
            before = now;
        }
    }

  private:
    std::string m_comDir;
    std::unique_ptr<ChildProcess> m_process;
    std::string m_socket;
    std::uint16_t m_number{0};
    Bytes m_request;
    Bytes m_reply;
};

// ---------------------------------------------------------------------------------------------
// Reads: clients and the baseline server.

// One client connection: sends the request, waits for its reply, again and again.
int ClientMain(const std::string& socket, const std::string& requestHex, bool hello,
               const std::string& outFile) {
    int fd = -1;
    for (int attempt = 0; attempt < 2000 && fd < 0; ++attempt) {
        fd = ConnectTo(socket);
        if (fd < 0) {
            std::this_thread::sleep_for(5ms);
        }
    }
    if (fd < 0 || (hello && !SendAll(fd, Hello(static_cast<std::uint32_t>(::getpid()))))) {
        return 2;
    }
    Bytes request = FromHex(requestHex);
    Bytes frame;
    std::uint16_t session = 0;
    const auto call = [&] {
        session = static_cast<std::uint16_t>(session == 0xFFFF ? 1 : session + 1);
        SetSession(request, session);
        if (!SendAll(fd, request)) {
            return false;
        }
        while (ReceiveFrame(fd, frame)) {
            if (IsReply(frame) && SessionOf(frame.data()) == session) {
                return true;
            }
        }
        return false;
    };
    for (int warm = 0; warm < 200; ++warm) {
        if (!call()) {
            return 3;
        }
    }
    std::cout << "ready" << std::endl;
    std::string word;
    long milliseconds = 0;
    std::cin >> word >> milliseconds;
    std::vector<float> latencies;
    latencies.reserve(1U << 20U);
    const auto end = Clock::now() + std::chrono::milliseconds{milliseconds};
    for (auto now = Clock::now(); now < end;) {
        if (!call()) {
            return 4;
        }
        const auto after = Clock::now();
        latencies.push_back(std::chrono::duration<float, std::micro>(after - now).count());
        now = after;
    }
    std::ofstream out{outFile, std::ios::binary};
    out.write(reinterpret_cast<const char*>(latencies.data()),
              static_cast<std::streamsize>(latencies.size() * sizeof(float)));
    out.close();
    std::cout << "done " << latencies.size() << std::endl;
    ::close(fd);
    return 0;
}

// The baseline: a thread per connection that reads a request and writes the canned reply with
// the request's client and session identifiers.
int BaselineServerMain(const std::string& socket, const std::string& replyHex) {
    const Bytes reply = FromHex(replyHex);
    const int listener = ListenOn(socket);
    if (listener < 0) {
        return 2;
    }
    std::cout << "listening" << std::endl;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::thread{[fd, canned = reply]() mutable {
            Bytes frame;
            while (ReceiveFrame(fd, frame)) {
                std::copy(frame.begin() + 8, frame.begin() + 12, canned.begin() + 8);
                if (!SendAll(fd, canned)) {
                    break;
                }
            }
            ::close(fd);
        }}.detach();
    }
}

struct Server {
    std::string name;
    std::string socket;
    pid_t pid;
    bool hello;
};

struct RunFigures {
    double perSecond{0};
    double p50{0};
    double p99{0};
    double cpuPerReadUs{0};
    std::size_t reads{0};
};

// atGo runs once every client is ready and before they start; atDone once they have finished.
RunFigures Drive(const Server& server, const Bytes& request, int connections, double seconds,
                 const std::string& dir, const std::function<void()>& atGo = {},
                 const std::function<void()>& atDone = {}) {
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int index = 0; index < connections; ++index) {
        clients.push_back(std::make_unique<ChildProcess>(
            Self(), std::map<std::string, std::string>{},
            std::vector<std::string>{"--client", server.socket, ToHex(request),
                                     server.hello ? "1" : "0",
                                     dir + "/latencies-" + std::to_string(index)}));
    }
    for (auto& client : clients) {
        if (!client->WaitForStdout("ready", 60s)) {
            Die("a client of " + server.name + " did not get ready: " + client->Stderr());
        }
    }
    if (atGo) {
        atGo();
    }
    const long cpuBefore = CpuTicks(server.pid);
    const std::string go = "go " + std::to_string(static_cast<long>(seconds * 1000)) + "\n";
    for (auto& client : clients) {
        client->WriteStdin(go);
    }
    for (auto& client : clients) {
        if (!client->WaitForStdout(
                "done", std::chrono::milliseconds{static_cast<long>(seconds * 1000) + 60000})) {
            Die("a client of " + server.name + " did not finish");
        }
    }
    const long cpuAfter = CpuTicks(server.pid);
    if (atDone) {
        atDone();
    }
    std::vector<float> all;
    for (int index = 0; index < connections; ++index) {
        std::ifstream in{dir + "/latencies-" + std::to_string(index), std::ios::binary};
        std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        const auto* values = reinterpret_cast<const float*>(raw.data());
        all.insert(all.end(), values, values + raw.size() / sizeof(float));
    }
    for (auto& client : clients) {
        client->WaitExitStatus(10s);
    }
    if (all.empty()) {
        Die("no reads against " + server.name);
    }
    std::sort(all.begin(), all.end());
    const auto at = [&all](double fraction) {
        return static_cast<double>(
            all[static_cast<std::size_t>(fraction * static_cast<double>(all.size() - 1))]);
    };
    RunFigures figures;
    figures.perSecond = static_cast<double>(all.size()) / seconds;
    figures.p50 = at(0.50);
    figures.p99 = at(0.99);
    figures.cpuPerReadUs = static_cast<double>(cpuAfter - cpuBefore) / TicksPerSecond() * 1e6 /
                           static_cast<double>(all.size());
    figures.reads = all.size();
    return figures;
}

// Ends a counting tool with SIGINT, as at a terminal, so that it writes its counts.
void Interrupt(ChildProcess& counter, const std::string& name) {
    counter.Signal(SIGINT);
    if (!counter.WaitExit(60s)) {
        Die(name + " did not end: " + counter.Stderr());
    }
}

// Counts the system calls of processes, every thread of each, from its start to Stop.
class CallCount {
  public:
    virtual ~CallCount() = default;
    // The calls counted; `each` gets the count of each system call.
    virtual long Stop(std::map<std::string, long>* each = nullptr) = 0;
};

// With strace -c.
class SyscallCount : public CallCount {
  public:
    SyscallCount(const std::vector<pid_t>& pids, const std::string& file) : m_file{file} {
        std::vector<std::string> args{"-c", "-f", "-o", file};
        for (const pid_t pid : pids) {
            args.push_back("-p");
            args.push_back(std::to_string(pid));
        }
        m_strace = std::make_unique<ChildProcess>("/usr/bin/strace",
                                                  std::map<std::string, std::string>{}, args);
        for (std::size_t attached = 0; attached < pids.size(); ++attached) {
            const auto text = "Process " + std::to_string(pids[attached]) + " attached";
            if (!m_strace->WaitForStderr(text, 20s)) {
                Die("strace did not attach: " + m_strace->Stderr());
            }
        }
    }
    long Stop(std::map<std::string, long>* each = nullptr) override {
        Interrupt(*m_strace, "strace");
        std::ifstream in{m_file};
        std::string line;
        while (std::getline(in, line)) {
            // "100.00    0.012345     1     12345       123 total": the calls are the 4th field.
            std::istringstream fields{line};
            std::vector<std::string> words{std::istream_iterator<std::string>{fields},
                                           std::istream_iterator<std::string>{}};
            if (words.size() < 5 ||
                words[0].find_first_not_of("0123456789.") != std::string::npos) {
                continue;
            }
            if (words.back() == "total") {
                return std::stol(words[3]);
            }
            if (each != nullptr) {
                (*each)[words.back()] = std::stol(words[3]);
            }
        }
        Die("no total in strace's count " + m_file);
    }

  private:
    std::string m_file;
    std::unique_ptr<ChildProcess> m_strace;
};

// Counts the same with the kernel's tracepoints (perf stat): the threads are not stopped at each
// call as under strace, whose stops make a thread late back to its wait, so that more requests go
// to another thread than without it.
class TracepointSyscallCount : public CallCount {
  public:
    TracepointSyscallCount(const std::vector<pid_t>& pids, const std::string& file) : m_file{file} {
        std::string events = "raw_syscalls:sys_enter";
        for (const char* name : kNamed) {
            events += std::string{",syscalls:sys_enter_"} + name;
        }
        std::string list;
        for (const pid_t pid : pids) {
            list += (list.empty() ? "" : ",") + std::to_string(pid);
        }
        m_perf = std::make_unique<ChildProcess>(
            "/usr/bin/perf", std::map<std::string, std::string>{},
            std::vector<std::string>{"stat", "-x", ",", "-e", events, "-p", list, "-o", file});
        // perf says nothing once attached; it attaches well within this.
        std::this_thread::sleep_for(500ms);
    }
    long Stop(std::map<std::string, long>* each = nullptr) override {
        Interrupt(*m_perf, "perf");
        std::ifstream in{m_file};
        std::string line;
        long total = -1;
        // "691377,,raw_syscalls:sys_enter,...": the count, then the event.
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::istringstream split{line};
            for (std::string field; std::getline(split, field, ',');) {
                fields.push_back(field);
            }
            if (fields.size() < 3 || fields[0].empty() ||
                fields[0].find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string prefix = "syscalls:sys_enter_";
            if (fields[2] == "raw_syscalls:sys_enter") {
                total = std::stol(fields[0]);
            } else if (each != nullptr && fields[2].rfind(prefix, 0) == 0) {
                (*each)[fields[2].substr(prefix.size())] = std::stol(fields[0]);
            }
        }
        if (total < 0) {
            Die("no count in perf's output " + m_file + ": " + m_perf->Stderr());
        }
        return total;
    }

  private:
    static constexpr const char* kNamed[] = {"epoll_wait", "recvfrom", "sendto", "futex",
                                             "read",       "write",    "ioctl"};
    std::string m_file;
    std::unique_ptr<ChildProcess> m_perf;
};

// The baseline server, started for the reply the application gives.
std::unique_ptr<ChildProcess> StartBaseline(const std::string& socket, const Bytes& reply) {
    auto baseline = std::make_unique<ChildProcess>(
        Self(), std::map<std::string, std::string>{},
        std::vector<std::string>{"--baseline-server", socket, ToHex(reply)});
    if (!baseline->WaitForStdout("listening", 10s)) {
        Die("the baseline server did not start");
    }
    return baseline;
}

// The numbers of connections to measure at: the given one alone, or the usual ones.
std::vector<int> ConnectionCounts(long only, std::vector<int> usual) {
    return only > 0 ? std::vector<int>{static_cast<int>(only)} : usual;
}

int Reads(double seconds, int rounds, long only) {
    TempDir dir;
    TempDir dirOneThread;
    Application application{dir.Path()};
    Application oneThread{dirOneThread.Path(), 0, {{"TDIA_COM_SERVER_THREADS", "1"}}};
    const std::string baselineSocket = dir.Path() + "/baseline.sock";
    const auto baseline = StartBaseline(baselineSocket, application.TheReply());
    // The baseline comes last: the ratios are taken against it.
    const std::vector<Server> servers{
        {"application", application.Socket(), application.Pid(), true},
        {"app 1 thread", oneThread.Socket(), oneThread.Pid(), true},
        {"baseline", baselineSocket, baseline->Pid(), false}};
    std::printf(
        "Reads of 0x01A6 (%zu request bytes, %zu reply bytes), %.1f s per run, %d rounds, "
        "servers interleaved; medians over the rounds (\"x baseline\": the median of the "
        "rounds' ratios)\n",
        application.TheRequest().size(), application.TheReply().size(), seconds, rounds);
    std::printf("%-12s %5s %12s %10s %10s %12s   %-34s\n", "server", "conns", "reads/s", "p50 us",
                "p99 us", "CPU us/read", "x baseline: rate, p50, p99, CPU");
    for (const int connections : ConnectionCounts(only, {1, 4, 16})) {
        std::vector<std::vector<RunFigures>> runs(servers.size());
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t turn = 0; turn < servers.size(); ++turn) {
                const auto which = (turn + static_cast<std::size_t>(round)) % servers.size();
                runs[which].push_back(Drive(servers[which], application.TheRequest(), connections,
                                            seconds, dir.Path()));
            }
        }
        const auto& base = runs.back();
        for (std::size_t which = 0; which < servers.size(); ++which) {
            const auto& list = runs[which];
            const auto median = [&list](double RunFigures::*member) {
                std::vector<double> values;
                for (const auto& run : list) {
                    values.push_back(run.*member);
                }
                return Median(values);
            };
            const auto ratio = [&list, &base](double RunFigures::*member) {
                std::vector<double> values;
                for (std::size_t round = 0; round < list.size(); ++round) {
                    values.push_back(list[round].*member / base[round].*member);
                }
                return Median(values);
            };
            std::printf("%-12s %5d %12.0f %10.1f %10.1f %12.2f", servers[which].name.c_str(),
                        connections, median(&RunFigures::perSecond), median(&RunFigures::p50),
                        median(&RunFigures::p99), median(&RunFigures::cpuPerReadUs));
            if (which + 1 < servers.size()) {
                std::printf("   %.2f, %.2f, %.2f, %.2f", ratio(&RunFigures::perSecond),
                            ratio(&RunFigures::p50), ratio(&RunFigures::p99),
                            ratio(&RunFigures::cpuPerReadUs));
            }
            std::printf("\n");
        }
    }
    return 0;
}

int Syscalls(double seconds, int rounds, long only, bool tracepoints) {
    TempDir dir;
    Application application{dir.Path()};
    const std::string baselineSocket = dir.Path() + "/baseline.sock";
    const auto baseline = StartBaseline(baselineSocket, application.TheReply());
    const std::vector<Server> servers{
        {"application", application.Socket(), application.Pid(), true},
        {"baseline", baselineSocket, baseline->Pid(), false}};
    std::printf(
        "System calls per Read of 0x01A6 of the server process (every thread, %s while the "
        "clients run), %.1f s per run, %d rounds, interleaved; medians over the rounds\n",
        tracepoints ? "perf stat -e raw_syscalls:sys_enter" : "strace -c -f", seconds, rounds);
    std::printf("%-12s %5s %14s %12s\n", "server", "conns", "calls/read", "reads");
    for (const int connections : ConnectionCounts(only, {1, 16})) {
        std::map<std::string, std::vector<double>> perRead;
        std::map<std::string, std::vector<double>> reads;
        // Of the last round.
        std::map<std::string, std::string> breakdown;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t turn = 0; turn < servers.size(); ++turn) {
                const auto& server =
                    servers[(turn + static_cast<std::size_t>(round)) % servers.size()];
                std::unique_ptr<CallCount> count;
                long calls = 0;
                std::map<std::string, long> each;
                const auto figures = Drive(
                    server, application.TheRequest(), connections, seconds, dir.Path(),
                    [&] {
                        const std::vector<pid_t> pids{server.pid};
                        if (tracepoints) {
                            count = std::make_unique<TracepointSyscallCount>(
                                pids, dir.Path() + "/perf.txt");
                        } else {
                            count =
                                std::make_unique<SyscallCount>(pids, dir.Path() + "/strace.txt");
                        }
                    },
                    [&] { calls = count->Stop(&each); });
                perRead[server.name].push_back(static_cast<double>(calls) /
                                               static_cast<double>(figures.reads));
                std::string& line = breakdown[server.name];
                line.clear();
                for (const auto& [name, number] : each) {
                    char part[64];
                    std::snprintf(part, sizeof part, " %s %.2f", name.c_str(),
                                  static_cast<double>(number) / static_cast<double>(figures.reads));
                    line += part;
                }
                reads[server.name].push_back(static_cast<double>(figures.reads));
            }
        }
        for (const auto& server : servers) {
            std::printf("%-12s %5d %14.2f %12.0f  last round:%s\n", server.name.c_str(),
                        connections, Median(perRead[server.name]), Median(reads[server.name]),
                        breakdown[server.name].c_str());
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Round trip: a call through this process's runtime to a peer process, against a blocking
// ping-pong of the same bytes with that process over a local socket, interleaved.

double ProcessCpuMicroseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Timed {
    std::vector<double> latencies;
    double cpu{0};
    long calls{0};
};

template <class Call>
void TimeCalls(Timed& timed, int calls, Call call) {
    const double cpuBefore = ProcessCpuMicroseconds();
    for (int index = 0; index < calls; ++index) {
        const auto started = Clock::now();
        call();
        timed.latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
    timed.cpu += ProcessCpuMicroseconds() - cpuBefore;
    timed.calls += calls;
}

int RoundTrip(int rounds) {
    TempDir dir;
    const std::string comDir = dir.Path() + "/com";
    ::setenv("TDIA_COM_DIR", comDir.c_str(), 1);
    px::com::runtime::Component_singleton runtime{false, ""};
    ChildProcess peer{TDIA_COM_PEER, std::map<std::string, std::string>{{"TDIA_COM_DIR", comDir}}};
    const std::string echoPath = dir.Path() + "/echo.sock";
    if (!peer.Command("offer A", "ok offer A") || !peer.Command("echo " + echoPath, "ok echo")) {
        Die("the peer did not start");
    }
    std::unique_ptr<comtest::proxy::CalculatorProxy> proxy;
    for (int pass = 0; pass < 2000 && !proxy; ++pass) {
        const auto handles =
            comtest::proxy::CalculatorProxy::FindService(qm::com::runtime::Instance_id{"A"});
        if (!handles.empty()) {
            proxy = std::make_unique<comtest::proxy::CalculatorProxy>(handles.front());
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    RawConnection echo{echoPath};
    if (!proxy || !echo.Open()) {
        Die("no instance or no echo");
    }
    // The request of Add (header and two numbers) there, the same number of bytes back.
    Bytes message(someip::kHeaderSize + 8, 0);
    Bytes reply(message.size());
    std::uint32_t value = 0;
    const auto viaRuntime = [&] { value = proxy->Add(value, 1).get().dataElement1; };
    const auto pingPong = [&] {
        if (!SendAll(echo.Fd(), message) || !ReceiveAll(echo.Fd(), reply.data(), reply.size())) {
            Die("the echo ended");
        }
    };
    constexpr int kCalls = 2000;
    Timed warmUp;
    TimeCalls(warmUp, 200, viaRuntime);
    const auto percentile = [](std::vector<double> values, double fraction) {
        std::sort(values.begin(), values.end());
        return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
    };
    Timed runtimeCalls;
    Timed pingPongs;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        Timed runtimeRound;
        Timed pingPongRound;
        // Which goes first alternates, so that a change of the machine's load between the two
        // does not favour one.
        if (round % 2 == 0) {
            TimeCalls(runtimeRound, kCalls, viaRuntime);
            TimeCalls(pingPongRound, kCalls, pingPong);
        } else {
            TimeCalls(pingPongRound, kCalls, pingPong);
            TimeCalls(runtimeRound, kCalls, viaRuntime);
        }
        ratios.push_back(percentile(runtimeRound.latencies, 0.5) /
                         percentile(pingPongRound.latencies, 0.5));
        for (const auto& [all, one] : {std::pair<Timed*, Timed*>{&runtimeCalls, &runtimeRound},
                                       {&pingPongs, &pingPongRound}}) {
            all->latencies.insert(all->latencies.end(), one->latencies.begin(),
                                  one->latencies.end());
            all->cpu += one->cpu;
            all->calls += one->calls;
        }
    }
    // System calls, counted apart from the timed rounds: strace slows every call down.
    constexpr int kCountedCalls = 1000;
    const auto countCalls = [&](const std::function<void()>& call) {
        // The peer's strace first: the caller's would count the start of the other.
        SyscallCount callee{{peer.Pid()}, dir.Path() + "/strace-peer.txt"};
        SyscallCount caller{{::getpid()}, dir.Path() + "/strace-caller.txt"};
        for (int index = 0; index < kCountedCalls; ++index) {
            call();
        }
        std::map<std::string, long> each;
        const auto callerCalls = static_cast<double>(caller.Stop(&each)) / kCountedCalls;
        std::printf("caller's system calls per call:");
        for (const auto& [name, number] : each) {
            std::printf(" %s %.2f", name.c_str(), static_cast<double>(number) / kCountedCalls);
        }
        std::printf("\n");
        return std::pair<double, double>{callerCalls,
                                         static_cast<double>(callee.Stop()) / kCountedCalls};
    };
    const auto runtimeSyscalls = countCalls(viaRuntime);
    const auto pingPongSyscalls = countCalls(pingPong);
    std::printf(
        "Round trip to a peer process, %d rounds of %d calls each, interleaved; system "
        "calls (strace -c -f) over %d more calls each\n",
        rounds, kCalls, kCountedCalls);
    std::printf("%-34s %10s %10s %14s %16s %14s\n", "", "p50 us", "p99 us", "CPU us/call",
                "caller calls/call", "peer calls/call");
    for (const auto& [name, timed, syscalls] :
         {std::tuple<const char*, const Timed*, std::pair<double, double>>{
              "call through the runtime", &runtimeCalls, runtimeSyscalls},
          {"blocking ping-pong, same bytes", &pingPongs, pingPongSyscalls}}) {
        std::printf("%-34s %10.1f %10.1f %14.2f %16.2f %14.2f\n", name,
                    percentile(timed->latencies, 0.5), percentile(timed->latencies, 0.99),
                    timed->cpu / static_cast<double>(timed->calls), syscalls.first,
                    syscalls.second);
    }
    std::printf("p50 ratio, runtime to ping-pong: median of the rounds %.2f (rounds:",
                Median(ratios));
    for (const double ratio : ratios) {
        std::printf(" %.2f", ratio);
    }
    std::printf(")\n");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Peers: memory and start-up with other processes of the same user.

int Peers(int runs) {
    std::printf(
        "Peers: com_peer processes offering one instance each, a watching runtime in "
        "this process; %d runs per count\n",
        runs);
    std::printf("%6s %22s %18s %22s %22s\n", "peers", "exec->last offer ms", "app RSS MiB",
                "peers' RSS MiB (sum)", "peers' RSS MiB (each)");
    for (const int count : {1, 10, 50}) {
        TempDir dir;
        const std::string comDir = dir.Path() + "/com";
        std::filesystem::create_directories(comDir);
        std::filesystem::permissions(comDir, std::filesystem::perms::owner_all);
        ::setenv("TDIA_COM_DIR", comDir.c_str(), 1);
        std::vector<std::unique_ptr<ChildProcess>> peers;
        for (int index = 0; index < count; ++index) {
            peers.push_back(std::make_unique<ChildProcess>(
                TDIA_COM_PEER, std::map<std::string, std::string>{{"TDIA_COM_DIR", comDir}}));
            if (!peers.back()->Command("offer P" + std::to_string(index),
                                       "ok offer P" + std::to_string(index), 30s)) {
                Die("a peer did not offer");
            }
        }
        px::com::runtime::Component_singleton runtime{false, ""};
        std::vector<double> offered;
        std::vector<double> rss;
        std::vector<double> peersRss;
        for (int run = 0; run < runs; ++run) {
            LastOfferWatch watch;
            const auto started = Clock::now();
            ChildProcess application{Binary(), std::map<std::string, std::string>{
                                                   {"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                                                   {"TDIA_COM_DIR", comDir},
                                                   {"DLT_PIPE_DIR", dir.Path()}}};
            const auto lastSeen = watch.Wait(30s);
            if (!lastSeen) {
                Die("the application's last offer was not seen");
            }
            offered.push_back(Milliseconds(*lastSeen - started));
            // Memory once every peer has met the application.
            std::this_thread::sleep_for(1s);
            rss.push_back(StatusMiB(application.Pid(), "VmRSS"));
            double sum = 0;
            for (const auto& peer : peers) {
                sum += StatusMiB(peer->Pid(), "VmRSS");
            }
            peersRss.push_back(sum);
            application.Signal(SIGTERM);
            if (application.WaitExitStatus(20s) != 0) {
                Die("the application did not stop cleanly: " + application.Stderr());
            }
        }
        std::printf("%6d %22.1f %18.1f %22.1f %22.2f\n", count, Median(offered), Median(rss),
                    Median(peersRss), Median(peersRss) / count);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Abuse: faulty peers of the same user.

// A raw peer of this process that has said hello.
RawConnection Greeted(const Application& application) {
    RawConnection connection{application.Socket()};
    if (!connection.Open()) {
        Die("cannot connect to the application");
    }
    connection.Send(Hello(static_cast<std::uint32_t>(::getpid())));
    return connection;
}

Bytes Repeated(int count, const std::function<Bytes(int)>& one) {
    Bytes all;
    for (int index = 0; index < count; ++index) {
        const auto message = one(index);
        all.insert(all.end(), message.begin(), message.end());
    }
    return all;
}

void Row(const char* peer, long count, double idle, double held, const Application& application,
         const std::string& note) {
    std::printf("%-28s %10ld %10.1f %10.1f %10.1f %10.1f  %s\n", peer, count, idle, held,
                application.RssMiB(), application.PeakMiB(), note.c_str());
}

void UnreadReplies(long count) {
    TempDir dir;
    Application application{dir.Path()};
    application.Settle();
    const double idle = application.RssMiB();
    auto connection = Greeted(application);
    // A batch of requests, sent again and again; none of the replies is read.
    constexpr int kBatch = 10000;
    const auto batch = Repeated(kBatch, [&](int index) {
        return application.ReadRequest(7, static_cast<std::uint16_t>(index + 1));
    });
    long sent = 0;
    bool dropped = false;
    while (sent < count && !dropped) {
        dropped = !connection.Send(batch);
        sent += dropped ? 0 : kBatch;
    }
    application.Settle();
    dropped = dropped || connection.ClosedByPeer(100ms);
    const double held = application.RssMiB();
    connection.Close();
    application.Settle();
    Row("replies never read", sent, idle, held, application, dropped ? "dropped" : "kept");
}

// Each connection announces a message of 1 MiB and sends all of it but its last byte, with or
// without a hello first (connections that say hello all give this process's number, which
// several connections of one process may).
void SlowMessages(int connections, bool hello) {
    TempDir dir;
    Application application{dir.Path()};
    application.Settle();
    const double idle = application.RssMiB();
    constexpr std::uint32_t kSize = 1U << 20U;
    Bytes partial(kSize - 1, 0);
    const auto header = application.ReadRequest(9, 1);
    std::copy(header.begin(), header.begin() + 16, partial.begin());
    const std::uint32_t length = kSize - 8;
    partial[4] = static_cast<std::uint8_t>(length >> 24U);
    partial[5] = static_cast<std::uint8_t>(length >> 16U);
    partial[6] = static_cast<std::uint8_t>(length >> 8U);
    partial[7] = static_cast<std::uint8_t>(length);
    if (hello) {
        const auto greeting = Hello(static_cast<std::uint32_t>(::getpid()));
        partial.insert(partial.begin(), greeting.begin(), greeting.end());
    }
    std::vector<RawConnection> open;
    int dropped = 0;
    for (int index = 0; index < connections; ++index) {
        open.emplace_back(application.Socket());
        dropped += open.back().Send(partial) ? 0 : 1;
    }
    application.Settle(300ms, 20s);
    const double held = application.RssMiB();
    open.clear();
    application.Settle();
    Row(hello ? "messages that never end, hello" : "messages that never end", connections, idle,
        held, application, std::to_string(dropped) + " dropped while sending");
}

void SilentConnections(int connections) {
    TempDir dir;
    Application application{dir.Path()};
    application.Settle();
    const double idle = application.RssMiB();
    std::vector<RawConnection> open;
    for (int index = 0; index < connections; ++index) {
        open.emplace_back(application.Socket());
        if (!open.back().Open()) {
            Die("connect failed after " + std::to_string(index));
        }
    }
    application.Settle(300ms, 20s);
    const double held = application.RssMiB();
    int dropped = 0;
    for (const auto& connection : open) {
        dropped += connection.ClosedByPeer(0ms) ? 1 : 0;
    }
    open.clear();
    application.Settle();
    Row("connections without hello", connections, idle, held, application,
        std::to_string(dropped) + " dropped by then");
}

// Sends the messages, then a Read; the time until its reply (or the end of the connection).
double UntilAnswered(const Application& application, const RawConnection& connection,
                     const Bytes& messages, bool& dropped) {
    const auto started = Clock::now();
    dropped = !connection.Send(messages) || !connection.Send(application.ReadRequest(3, 0xABCD));
    Bytes frame;
    while (!dropped) {
        if (!Readable(connection.Fd(), 300s) || !ReceiveFrame(connection.Fd(), frame)) {
            dropped = true;
        } else if (IsReply(frame) && SessionOf(frame.data()) == 0xABCD) {
            break;
        }
    }
    return Milliseconds(Clock::now() - started);
}

// Subscribes in batches and reads their acknowledgements as a runtime reads its connection, then
// waits for the answer to a Read.
double SubscribedThenAnswered(const Application& application, const RawConnection& connection,
                              int count, bool& dropped) {
    constexpr int kBatch = 1024;
    const auto started = Clock::now();
    Bytes frame;
    for (int first = 0; first < count && !dropped; first += kBatch) {
        const int batch = std::min(kBatch, count - first);
        dropped = !connection.Send(Repeated(batch, [&](int index) {
            return SubscribeMessage(application.Number(), 1,
                                    static_cast<std::uint16_t>(first + index));
        }));
        for (int acknowledged = 0; acknowledged < batch && !dropped;) {
            if (!Readable(connection.Fd(), 300s) || !ReceiveFrame(connection.Fd(), frame)) {
                dropped = true;
            } else if (IsSubscribed(frame)) {
                ++acknowledged;
            }
        }
    }
    if (!dropped) {
        UntilAnswered(application, connection, {}, dropped);
    }
    return Milliseconds(Clock::now() - started);
}

void ClosedSubscriptions(int count, int rounds) {
    TempDir dir;
    Application application{dir.Path()};
    application.Settle();
    const double idle = application.RssMiB();
    std::string note = std::to_string(rounds) + " rounds:";
    for (int round = 0; round < rounds; ++round) {
        const auto connection = Greeted(application);
        bool dropped = false;
        const double milliseconds = SubscribedThenAnswered(application, connection, count, dropped);
        char text[32];
        std::snprintf(text, sizeof text, " %.0f ms%s", milliseconds, dropped ? " (dropped)" : "");
        note += text;
    }
    application.Settle();
    Row("subscriptions, then closed", count, idle, 0, application, note);
}

void ManyOffers(int count) {
    TempDir dir;
    Application application{dir.Path()};
    application.Settle();
    const double idle = application.RssMiB();
    // A peer that listens as every runtime does, so that the application may connect to it.
    const int listener =
        ListenOn(application.ComDir() + "/" + std::to_string(::getpid()) + ".sock");
    const auto connection = Greeted(application);
    int accepted = -1;
    if (listener >= 0 && Readable(listener, 1000ms)) {
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        SendAll(accepted, Hello(static_cast<std::uint32_t>(::getpid())));
    }
    const int offersTo = accepted >= 0 ? accepted : connection.Fd();
    const auto offers = Repeated(count, [](int index) {
        return OfferMessage(static_cast<std::uint16_t>(index + 1), 0x10000,
                            "zul::services::chassis::Chassis", std::to_string(index));
    });
    const auto started = Clock::now();
    bool dropped = !SendAll(offersTo, offers);
    const double answered = UntilAnswered(application, connection, {}, dropped);
    application.Settle();
    const double settled = Milliseconds(Clock::now() - started);
    const double held = application.RssMiB();
    if (accepted >= 0) {
        ::close(accepted);
    }
    if (listener >= 0) {
        ::close(listener);
    }
    application.Settle();
    char note[96];
    std::snprintf(note, sizeof note, "answered after %.0f ms, busy %.0f ms%s", answered, settled,
                  dropped ? ", dropped" : "");
    Row("offers of one peer", count, idle, held, application, note);
}

// The application at a descriptor limit of 256 with 456 connections waiting: its CPU time while
// they wait, and whether it answers once they have gone.
void DescriptorLimit() {
    TempDir dir;
    Application application{dir.Path(), 256};
    application.Settle();
    const double idle = application.RssMiB();
    std::vector<RawConnection> open;
    for (int index = 0; index < 456; ++index) {
        open.emplace_back(application.Socket());
    }
    std::this_thread::sleep_for(500ms);
    const long before = CpuTicks(application.Pid());
    std::this_thread::sleep_for(3s);
    const double busy =
        100.0 * static_cast<double>(CpuTicks(application.Pid()) - before) / TicksPerSecond() / 3.0;
    const double held = application.RssMiB();
    open.clear();
    bool dropped = false;
    const auto answered = UntilAnswered(application, Greeted(application), {}, dropped);
    char note[96];
    std::snprintf(note, sizeof note, "%.0f %% of a core while waiting; answered %s after", busy,
                  dropped ? "not" : (std::to_string(static_cast<long>(answered)) + " ms").c_str());
    Row("at the descriptor limit", 456, idle, held, application, note);
}

int Abuse(const std::map<std::string, long>& counts) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::printf(
        "Abuse of the application by peers of the same user (MiB of VmRSS; 'after' once "
        "the peer's connections have closed)\n");
    std::printf("%-28s %10s %10s %10s %10s %10s\n", "peer", "count", "idle", "held", "after",
                "peak");
    const auto count = [&](const char* option) { return static_cast<int>(counts.at(option)); };
    if (count("--descriptor-limit") != 0) {
        DescriptorLimit();
    }
    if (counts.at("--unread") != 0) {
        UnreadReplies(counts.at("--unread"));
    }
    if (count("--slow") != 0) {
        SlowMessages(count("--slow"), false);
    }
    if (count("--slow-hello") != 0) {
        SlowMessages(count("--slow-hello"), true);
    }
    if (count("--silent") != 0) {
        SilentConnections(count("--silent"));
    }
    if (count("--subscriptions") != 0) {
        ClosedSubscriptions(count("--subscriptions"), 3);
    }
    if (count("--offers") != 0) {
        ManyOffers(count("--offers"));
    }
    return 0;
}

int Figures(const std::vector<std::string>& args) {
    if (args.size() == 5 && args[0] == "--client") {
        return ClientMain(args[1], args[2], args[3] == "1", args[4]);
    }
    if (args.size() == 3 && args[0] == "--baseline-server") {
        return BaselineServerMain(args[1], args[2]);
    }
    std::map<std::string, long> options{{"--seconds", 2},     {"--rounds", 3},
                                        {"--runs", 5},        {"--unread", 1000000},
                                        {"--slow", 300},      {"--slow-hello", 300},
                                        {"--silent", 4510},   {"--subscriptions", 65536},
                                        {"--offers", 20000},  {"--descriptor-limit", 1},
                                        {"--connections", 0}, {"--tracepoints", 0}};
    for (std::size_t index = 1; index + 1 < args.size(); index += 2) {
        if (options.count(args[index]) == 0) {
            Die("unknown option " + args[index]);
        }
        const std::string& text = args[index + 1];
        std::size_t used = 0;
        try {
            options[args[index]] = std::stol(text, &used);
        } catch (const std::logic_error&) {
            used = 0;
        }
        if (used == 0 || used != text.size()) {
            Die(args[index] + " takes a whole number, not " + text);
        }
    }
    const std::string section = args.empty() ? "" : args[0];
    if (section == "reads") {
        return Reads(static_cast<double>(options["--seconds"]),
                     static_cast<int>(options["--rounds"]), options["--connections"]);
    }
    if (section == "syscalls") {
        return Syscalls(static_cast<double>(options["--seconds"]),
                        static_cast<int>(options["--rounds"]), options["--connections"],
                        options["--tracepoints"] != 0);
    }
    if (section == "roundtrip") {
        return RoundTrip(static_cast<int>(options["--rounds"]));
    }
    if (section == "peers") {
        return Peers(static_cast<int>(options["--runs"]));
    }
    if (section == "abuse") {
        return Abuse(options);
    }
    std::fprintf(stderr,
                 "usage: transport_figures reads|syscalls|roundtrip|peers|abuse [options]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return Figures(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Fatal& failure) {
        std::fprintf(stderr, "transport_figures: %s\n", failure.what());
        return 1;
    }
}

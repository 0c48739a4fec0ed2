// The binary's log reaches a real DLT daemon: a private daemon (own pipe directory, free port, no
// UDP) and dlt-receive show what the application sent.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::test::ChildProcess;
using tdia::test::TempDir;

std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool Listens(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool IsFifo(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(Dlt, TheStartMessageReachesTheDaemonInTheMainContext) {
    if (!tdia::test::OnPath("dlt-daemon") || !tdia::test::OnPath("dlt-receive")) {
        GTEST_SKIP() << "dlt-daemon or dlt-receive is not installed";
    }
    TempDir dir;
    const auto port = FreePort();
    const auto config = dir.Write("dlt.conf",
                                  "ECUId = ECU1\nLoggingMode = 3\nContextLogLevel = 4\n"
                                  "UDPConnectionSetup = 0\nControlSocketPath = " +
                                      dir.Path() +
                                      "/dlt-ctrl.sock\n"
                                      "PersistanceStoragePath = " +
                                      dir.Path() + "\n");
    ChildProcess daemon{
        "/usr/bin/dlt-daemon", {}, {"-c", config, "-t", dir.Path(), "-p", std::to_string(port)}};
    ASSERT_TRUE(Eventually([&] { return IsFifo(dir.Path() + "/dlt") && Listens(port); }, 10s))
        << daemon.Stderr();

    // Line-buffered, so that each message shows as it arrives.
    ChildProcess receiver{"/usr/bin/stdbuf",
                          {},
                          {"-oL", "dlt-receive", "-a", "-p", std::to_string(port), "127.0.0.1"}};
    // Give the receiver its connection before the application starts.
    std::this_thread::sleep_for(200ms);

    tdia::test::NotifySocket notify{dir.Path() + "/notify"};
    ChildProcess application{TDIA_BINARY,
                             {{"TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR},
                              {"DLT_PIPE_DIR", dir.Path()},
                              {"NOTIFY_SOCKET", notify.Path()}}};
    // Running once the start-up checkpoint is reported.
    ASSERT_TRUE(notify.ReceiveUntil("WATCHDOG=1", 10s));
    ASSERT_TRUE(application.WaitForStdout("\n", 10s));
    const std::string output = application.Stdout();
    const std::string startLine = output.substr(0, output.find('\n'));
    const std::string buildTime = startLine.substr(startLine.size() - 8);

    const std::string expected =
        "TDIA MAIN log info V 2 [Tavri Diagnosis Application   " + buildTime + "]";
    const bool seen = receiver.WaitForStdout(expected, 10s);
    application.Signal(SIGTERM);
    EXPECT_EQ(application.WaitExitStatus(10s), 0);
    receiver.Signal(SIGTERM);
    receiver.WaitExit(5s);
    daemon.Signal(SIGTERM);
    daemon.WaitExit(10s);
    EXPECT_TRUE(seen) << "dlt-receive showed:\n" << receiver.Stdout();
}

}  // namespace

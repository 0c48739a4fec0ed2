// The real binary, started as the platform would start it, stopped by signals, failing on request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::test::ChildProcess;
using tdia::test::NotifySocket;
using tdia::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// main writes exactly two lines, the first and the last, with the same build time; between them
// only the provided services' own lines ("<class>_impl: <word>").
const std::regex kNormalOutput{
    "Tavri Diagnosis application started (\\d\\d:\\d\\d:\\d\\d)\n"
    "(\\w+_impl: \\w+\n)*"
    "Tavri Diagnosis application ending \\1\n"};
// A failed start-up writes main's first line and never its last.
const std::regex kStartLineOnly{
    "Tavri Diagnosis application started \\d\\d:\\d\\d:\\d\\d\n(\\w+_impl: \\w+\n)*"};

class ProcessTest : public ::testing::Test {
  protected:
    ProcessTest() : m_notify{m_dir.Path() + "/notify"} {}

    std::unique_ptr<ChildProcess> Start(const char* binary,
                                        std::map<std::string, std::string> environment = {}) {
        environment.emplace("TDIA_PER_DIR", TDIA_EXAMPLE_STORE_DIR);
        environment.emplace("NOTIFY_SOCKET", m_notify.Path());
        environment.emplace("TDIA_LOG_CONSOLE", "info");
        // A private, absent DLT directory: no daemon of the machine receives these runs.
        environment.emplace("DLT_PIPE_DIR", m_dir.Path());
        return std::make_unique<ChildProcess>(binary, environment);
    }

    // Every notification until the socket stays quiet for the given time.
    std::vector<std::string> DrainNotifications(std::chrono::milliseconds quiet = 300ms) {
        std::vector<std::string> texts;
        while (auto notification = m_notify.Receive(quiet)) {
            texts.push_back(notification->text);
        }
        return texts;
    }

    TempDir m_dir;
    NotifySocket m_notify;
};

struct StopCase {
    int signal;
    const char* description;
    friend std::ostream& operator<<(std::ostream& out, const StopCase& c) {
        return out << c.description;
    }
};

class StopSignalTest : public ProcessTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopSignalTest, StopsCleanlyFromTheMainLoop) {
    auto process = Start(TDIA_BINARY);
    ASSERT_TRUE(m_notify.ReceiveUntil("READY=1", 10s));
    // The start-up checkpoint, then the first loop pass.
    ASSERT_TRUE(m_notify.ReceiveUntil("WATCHDOG=1", 10s));
    ASSERT_TRUE(m_notify.ReceiveUntil("WATCHDOG=1", 10s));

    process->Signal(GetParam().signal);
    ASSERT_EQ(process->WaitExitStatus(10s), 0) << process->Stderr();
    EXPECT_TRUE(std::regex_match(process->Stdout(), kNormalOutput)) << process->Stdout();
    EXPECT_THAT(process->Stderr(),
                HasSubstr(std::string{"info: Tavri Diagnosis Application received: "} +
                          GetParam().description + " ; application is going to be stopped"));
    EXPECT_THAT(DrainNotifications(), ::testing::Contains("STOPPING=1"));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest,
                         ::testing::Values(StopCase{SIGTERM, "Terminated"},
                                           StopCase{SIGINT, "Interrupt"}),
                         [](const auto& testInfo) {
                             return std::string{testInfo.param.description};
                         });

TEST_F(ProcessTest, ReportsReadinessThenAWatchdogPingAboutEverySecond) {
    auto process = Start(TDIA_BINARY);
    std::vector<NotifySocket::Notification> seen;
    ASSERT_TRUE(m_notify.ReceiveUntil("READY=1", 10s, &seen));
    EXPECT_EQ(seen.size(), 1U) << "readiness comes first";
    std::vector<std::chrono::steady_clock::time_point> pings;
    while (pings.size() < 4) {
        const auto ping = m_notify.ReceiveUntil("WATCHDOG=1", 5s);
        ASSERT_TRUE(ping);
        pings.push_back(ping->received);
    }
    // The start-up checkpoint and the first loop pass come together, then one per loop pass.
    for (std::size_t index = 2; index < pings.size(); ++index) {
        const auto gap = pings[index] - pings[index - 1];
        EXPECT_GT(gap, 700ms);
        EXPECT_LT(gap, 1500ms);
    }
    process->Signal(SIGTERM);
    EXPECT_EQ(process->WaitExitStatus(10s), 0);
}

TEST_F(ProcessTest, AStopSignalDuringStartUpSkipsTheLoop) {
    auto process = Start(TDIA_FAULTS_BINARY, {{"TDIA_TEST_RAISE", "13:" + std::to_string(SIGINT)}});
    ASSERT_EQ(process->WaitExitStatus(10s), 0) << process->Stderr();
    EXPECT_TRUE(std::regex_match(process->Stdout(), kNormalOutput)) << process->Stdout();
    // Only the start-up checkpoint: the loop ran no pass.
    EXPECT_EQ(DrainNotifications(),
              (std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}));
    EXPECT_THAT(process->Stderr(), HasSubstr("received: Interrupt ; application is going"));
}

struct FailureCase {
    const char* name;
    const char* fault;
    int status;
    const char* report;
    friend std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
        return out << c.name;
    }
};

class FailureTest : public ProcessTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EndsWithTheStatusAndReportOfWhatEscaped) {
    auto process = Start(TDIA_FAULTS_BINARY, {{"TDIA_TEST_FAULT", GetParam().fault}});
    ASSERT_EQ(process->WaitExitStatus(10s), GetParam().status) << process->Stderr();
    EXPECT_THAT(process->Stderr(), HasSubstr(GetParam().report));
    EXPECT_TRUE(std::regex_match(process->Stdout(), kStartLineOnly)) << process->Stdout();
    // The terminating state is not reported on this path.
    EXPECT_THAT(DrainNotifications(), Not(::testing::Contains("STOPPING=1")));
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, FailureTest,
    ::testing::Values(
        FailureCase{"SystemError", "9:system_error", 1,
                    "System Error in Tavri Diagnosis application: test fault: Input/output "
                    "error; \nBacktrace not available\n\n"},
        FailureCase{"LogicError", "9:invalid_argument", 2,
                    "Exception in Tavri Diagnosis application: test fault; \nBacktrace not "
                    "available\n\n"},
        FailureCase{"NotAnException", "14:integer", 3,
                    "Exception in Tavri Diagnosis application: Unknown exception; \nBacktrace "
                    "not available\n\n"}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// What stands in the store directory where the store file should be.
struct StoreFault {
    const char* name;
    void (*make)(const std::string& path);
    const char* report;
    friend std::ostream& operator<<(std::ostream& out, const StoreFault& c) {
        return out << c.name;
    }
};

class StoreFaultTest : public ProcessTest, public ::testing::WithParamInterface<StoreFault> {};

TEST_P(StoreFaultTest, TheApplicationRunsAndStopsCleanly) {
    TempDir store;
    const auto path = store.Path() + "/Sarvik_Kvs.json";
    GetParam().make(path);
    auto process = Start(TDIA_BINARY, {{"TDIA_PER_DIR", store.Path()}});
    // The start-up checkpoint, then the first loop pass.
    ASSERT_TRUE(m_notify.ReceiveUntil("WATCHDOG=1", 10s)) << process->Stderr();
    ASSERT_TRUE(m_notify.ReceiveUntil("WATCHDOG=1", 10s)) << process->Stderr();
    process->Signal(SIGTERM);
    ASSERT_EQ(process->WaitExitStatus(10s), 0) << process->Stderr();
    const auto log = process->Stderr();
    EXPECT_THAT(log, HasSubstr(path + " " + GetParam().report));
    EXPECT_THAT(log, HasSubstr("info: Partition: UNKNOWN"));
    EXPECT_THAT(log, HasSubstr("error: Could not find DIAGNOSIS_VERSION_NUMBER in KVS file"));
    EXPECT_TRUE(std::regex_match(process->Stdout(), kNormalOutput)) << process->Stdout();
}

INSTANTIATE_TEST_SUITE_P(
    StoreFiles, StoreFaultTest,
    ::testing::Values(
        StoreFault{"Missing", [](const std::string&) {}, "cannot be opened"},
        StoreFault{"Directory",
                   [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
                   "is not a regular file"},
        StoreFault{"FifoWithoutAWriter",
                   [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                   "is not a regular file"}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

}  // namespace

// A console setting that names no level is said once on standard error, where the mirror would
// have been; the application runs and stops as usual.
TEST_F(ProcessTest, AnUnknownConsoleLevelIsReportedOnce) {
    auto process = Start(TDIA_BINARY, {{"TDIA_LOG_CONSOLE", "loud"}});
    ASSERT_TRUE(m_notify.ReceiveUntil("READY=1", 10s));
    process->Signal(SIGTERM);
    ASSERT_EQ(process->WaitExitStatus(10s), 0);
    const std::string report =
        "TDIA_LOG_CONSOLE=\"loud\" is not a level (fatal, error, warn, info, debug, verbose; on, "
        "off): log messages are not mirrored on standard error\n";
    const std::string err = process->Stderr();
    const auto first = err.find(report);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(report, first + 1), std::string::npos) << err;
}

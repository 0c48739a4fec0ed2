// The real binary in a network namespace of its own, as on the ECU's node: the frame it sends
// into the in-vehicle network, following the event memory and state management of other
// processes, the partitions without it, a missing interface, and the stop with the sender
// running.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "kn_frames_support.hpp"
#include "peer/state_management.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::test::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

const std::regex kNormalOutput{
    "Tavri Diagnosis application started (\\d\\d:\\d\\d:\\d\\d)\n(\\w+_impl: \\w+\n)*"
    "Tavri Diagnosis application ending \\1\n"};

struct UdpSocket {
    std::uint16_t port;
    unsigned long flags;  // the open flags of its descriptor
};

// The UDP sockets over IPv6 of the process, from its namespace's table and its descriptors.
std::vector<UdpSocket> UdpSocketsOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::map<std::string, std::uint16_t> portOfInode;
    std::ifstream table{proc + "/net/udp6"};
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        portOfInode[inode] =
            static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
    std::vector<UdpSocket> sockets;
    for (const auto& entry : std::filesystem::directory_iterator{proc + "/fd"}) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error || target.rfind("socket:[", 0) != 0) {
            continue;
        }
        const auto found = portOfInode.find(target.substr(8, target.size() - 9));
        if (found == portOfInode.end()) {
            continue;
        }
        std::ifstream info{proc + "/fdinfo/" + entry.path().filename().string()};
        std::string name;
        std::string value;
        unsigned long flags = 0;
        while (info >> name >> value) {
            if (name == "flags:") {
                flags = std::stoul(value, nullptr, 8);
            }
        }
        sockets.push_back(UdpSocket{found->second, flags});
    }
    return sockets;
}

bool HasThreadNamed(pid_t pid, const std::string& name) {
    for (const auto& task :
         std::filesystem::directory_iterator{"/proc/" + std::to_string(pid) + "/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string text;
        std::getline(comm, text);
        if (text == name) {
            return true;
        }
    }
    return false;
}

// The test's runtime and the application meet in a directory of their own; set before the
// runtime of the fixture is built.
struct ComDirectory {
    ComDirectory() { ::setenv("TDIA_COM_DIR", (dir.Path() + "/com").c_str(), 1); }
    tdia::test::TempDir dir;
};

class FramesProcessTest : private ComDirectory, public tdia::test::KnFramesNetworkTest {
  protected:
    ~FramesProcessTest() override {
        m_application.reset();
        m_stateManagement.reset();
        m_eventMemoryOfAnotherProcess.reset();
    }

    // Starts the binary in the node's namespace with a store holding the partition.
    void StartApplication(const std::string& partition) {
        const auto storeDir = dir.Path() + "/store";
        dir.Write("store/Sarvik_Kvs.json", "{\"PARTITION_NAME\": \"" + partition + "\"}");
        tdia::test::NetworkNamespace::Scope inside{m_network->sender};
        m_application = std::make_unique<ChildProcess>(
            TDIA_BINARY, std::map<std::string, std::string>{{"TDIA_PER_DIR", storeDir},
                                                            {"TDIA_COM_DIR", dir.Path() + "/com"},
                                                            {"DLT_PIPE_DIR", dir.Path()},
                                                            {"NOTIFY_SOCKET", m_notify.Path()},
                                                            {"TDIA_LOG_CONSOLE", "debug"}});
    }

    // Stops the application with SIGTERM: it must end with status 0 and its two lines.
    void StopApplication() {
        m_application->Signal(SIGTERM);
        ASSERT_EQ(m_application->WaitExitStatus(10s), 0) << m_application->Stderr();
        EXPECT_TRUE(std::regex_match(m_application->Stdout(), kNormalOutput))
            << m_application->Stdout();
    }

    tdia::test::NotifySocket m_notify{dir.Path() + "/notify"};
    // Services of this process, which the application reaches across the transport.
    std::unique_ptr<tdia::peer::DiagnosticEventMemory> m_eventMemoryOfAnotherProcess;
    std::unique_ptr<tdia::peer::StateManagement> m_stateManagement;
    std::unique_ptr<ChildProcess> m_application;
};

TEST_F(FramesProcessTest, TheAdaptiveNodeSendsFollowsItsPeersAndStopsWithTheSenderRunning) {
    m_eventMemoryOfAnotherProcess = std::make_unique<tdia::peer::DiagnosticEventMemory>();
    m_eventMemoryOfAnotherProcess->SetNumberOfStoredEventEntries(1);
    m_stateManagement = std::make_unique<tdia::peer::StateManagement>();
    BuildNetwork(tdia::test::kAdaptive);
    StartApplication("AO");
    ASSERT_TRUE(WaitForDtcByte(tdia::test::kDtcStored)) << m_application->Stderr();

    // One socket, not inherited by programs the application might start, and never blocking.
    const auto sockets = UdpSocketsOf(m_application->Pid());
    ASSERT_EQ(sockets.size(), 1U);
    EXPECT_EQ(sockets.front().port, tdia::test::kFirstSourcePort);
    EXPECT_NE(sockets.front().flags & O_CLOEXEC, 0U);
    EXPECT_NE(sockets.front().flags & O_NONBLOCK, 0U);
    EXPECT_TRUE(HasThreadNamed(m_application->Pid(), "tdia-knframes"));

    m_stateManagement->SendState("Sarvik", 1, "kPrepSD");
    ASSERT_EQ(m_stateManagement->WaitForConfirmations(1, 10s),
              (std::vector<tdia::peer::Confirmation>{{"Sarvik", 1, "kPrepSD", 0}}));
    // Only a send that had looked at the flag before it was set can still arrive.
    EXPECT_LE(FramesWithin(1200ms), 1U);
    m_stateManagement->SendState("Sarvik", 2, "kRun");
    ASSERT_EQ(m_stateManagement->WaitForConfirmations(2, 10s).size(), 2U);
    EXPECT_TRUE(WaitForDtcByte(tdia::test::kDtcStored));

    StopApplication();
}

class SilentPartitionProcessTest : public FramesProcessTest,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(SilentPartitionProcessTest, HasNoSenderNoSocketAndSendsNoFrame) {
    BuildNetwork(tdia::test::kAdaptive);
    StartApplication(GetParam());
    // Logged after the sender would have been started.
    ASSERT_TRUE(m_application->WaitForStderr("info: Partition: ", 10s)) << m_application->Stderr();
    EXPECT_TRUE(UdpSocketsOf(m_application->Pid()).empty());
    StopApplication();

    // A sender would have logged its socket and sent at least one frame before it was joined.
    EXPECT_THAT(m_application->Stderr(),
                HasSubstr("debug: KnFramesMgr::Init Not initialized/supported for that partition"));
    EXPECT_THAT(m_application->Stderr(), Not(HasSubstr("Socket for KnMessages")));
    EXPECT_THAT(m_application->Stderr(), Not(HasSubstr("Could not create socket")));
    EXPECT_THAT(m_receiver->Drain(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Partitions, SilentPartitionProcessTest, ::testing::Values("HK", "XX"),
                         [](const auto& testInfo) { return std::string{testInfo.param}; });

TEST_F(FramesProcessTest, WithoutItsInterfaceTheNodeLogsWhyKeepsRunningAndStopsWithStatus0) {
    BuildNetwork(tdia::test::kAdaptive, std::string{});
    StartApplication("AO");
    ASSERT_TRUE(m_application->WaitForStderr(
        "error: KnFramesMgr::Run Conditions not met for sending UDP frame", 10s))
        << m_application->Stderr();
    EXPECT_THAT(m_application->Stderr(),
                HasSubstr("error: KnFramesMgr::BindSocket setsockopt bindtodevice, result =  -1 , "
                          "strerror =  No such device"));
    // The start-up checkpoint, then two passes of the main loop.
    for (int checkpoint = 0; checkpoint < 3; ++checkpoint) {
        ASSERT_TRUE(m_notify.ReceiveUntil("WATCHDOG=1", 10s)) << m_application->Stderr();
    }
    StopApplication();
}

}  // namespace

// The runtime between processes: offers, calls and notifications across processes, peers that
// go away, and what a connection may not carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "ara/log/capture.h"
#include "comtest/Calculator.h"
#include "px/com/runtime/component_singleton.h"
#include "support/found_lists.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using comtest::proxy::CalculatorProxy;
using px::com::ServiceHandleContainer;
using qm::com::runtime::Instance_id;
using tdia::test::ChildProcess;

class CrossProcessTest : public ::testing::Test {
  protected:
    CrossProcessTest() : m_comDir{m_dir.Path() + "/com"} {
        ::setenv("TDIA_COM_DIR", m_comDir.c_str(), 1);
    }
    ~CrossProcessTest() override {
        if (m_handle) {
            CalculatorProxy::StopFindService(*m_handle);
        }
    }

    void StartRuntime() {
        m_runtime = std::make_unique<px::com::runtime::Component_singleton>(false, "");
    }

    std::unique_ptr<ChildProcess> StartPeer() {
        return std::make_unique<ChildProcess>(
            TDIA_COM_PEER, std::map<std::string, std::string>{{"TDIA_COM_DIR", m_comDir},
                                                              {"TDIA_LOG_CONSOLE", "warn"}});
    }

    void Search() {
        m_handle = std::make_unique<px::com::Find_service_handle>(CalculatorProxy::StartFindService(
            [this](ServiceHandleContainer handles) { m_lists.Add(handles); }, Instance_id{"*"}));
    }

    std::unique_ptr<CalculatorProxy> Connect(const std::string& instance) {
        const auto handles = CalculatorProxy::FindService(Instance_id{instance});
        return handles.empty() ? nullptr : std::make_unique<CalculatorProxy>(handles.front());
    }

    tdia::test::TempDir m_dir;
    const std::string m_comDir;
    ara::log::LogCapture m_log;
    tdia::test::FoundLists m_lists;
    std::unique_ptr<px::com::runtime::Component_singleton> m_runtime;
    std::unique_ptr<px::com::Find_service_handle> m_handle;
};

class StartOrderTest : public CrossProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StartOrderTest, OffersCallsAndNotificationsCrossProcesses) {
    std::unique_ptr<ChildProcess> peer;
    if (GetParam()) {
        peer = StartPeer();
        ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
        StartRuntime();
    } else {
        StartRuntime();
        peer = StartPeer();
        ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    }
    Search();
    ASSERT_TRUE(m_lists.WaitLatest({"A"})) << peer->Stderr();

    auto proxy = Connect("A");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->Add(2, 3).get().dataElement1, 5U);
    EXPECT_THAT(proxy->Names.Get().get(), ::testing::ElementsAre("A"));

    std::promise<std::uint32_t> seven;
    proxy->Level.SetReceiveHandler([&] {
        proxy->Level.Update();
        const auto samples = proxy->Level.GetCachedSamples();
        if (!samples.empty() && *samples.front() == 7) {
            seven.set_value(7);
        }
    });
    proxy->Level.Subscribe(px::com::Event_cache_update_policy::kLastN, 1);
    ASSERT_TRUE(peer->Command("level 7", "ok level 7"));
    EXPECT_EQ(seven.get_future().wait_for(5s), std::future_status::ready);
    proxy->Level.Unsubscribe();

    ASSERT_TRUE(peer->Command("withdraw A", "ok withdraw A"));
    ASSERT_TRUE(m_lists.WaitLatest({}));
    EXPECT_THROW(proxy->Add(1, 1), px::com::Service_not_available_exception);
}

INSTANTIATE_TEST_SUITE_P(Order, StartOrderTest, ::testing::Values(false, true),
                         [](const auto& testInfo) {
                             return std::string{testInfo.param ? "PeerFirst" : "PeerLast"};
                         });

TEST_F(CrossProcessTest, AKilledPeerIsAWithdrawalAndItsPendingCallFails) {
    StartRuntime();
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    Search();
    ASSERT_TRUE(m_lists.WaitLatest({"A"}));
    auto proxy = Connect("A");
    ASSERT_TRUE(peer->Command("block", "ok block"));
    auto pending = proxy->Add(1, 2);
    EXPECT_EQ(pending.wait_for(100ms), qm::com::FutureStatus::kTimeout);

    peer->Signal(SIGKILL);
    ASSERT_EQ(pending.wait_for(5s), qm::com::FutureStatus::kReady);
    EXPECT_THROW(pending.get(), px::com::Service_not_available_exception);
    EXPECT_TRUE(m_lists.WaitLatest({}));
}

struct BadFrame {
    const char* name;
    std::vector<std::uint8_t> bytes;
    friend std::ostream& operator<<(std::ostream& out, const BadFrame& c) { return out << c.name; }
};

class BadFrameTest : public CrossProcessTest, public ::testing::WithParamInterface<BadFrame> {};

// A connection that carries something that is not a message is closed with a log line; the
// peer's other connections go on.
TEST_P(BadFrameTest, ClosesThatConnectionAlone) {
    StartRuntime();
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    Search();
    ASSERT_TRUE(m_lists.WaitLatest({"A"}));
    auto proxy = Connect("A");

    const std::string socketPath = m_comDir + "/" + std::to_string(peer->Pid()) + ".sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, GetParam().bytes.data(), GetParam().bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(GetParam().bytes.size()));
    // The peer closes its end: the read sees the end of the stream.
    char ignored[64];
    ssize_t received = 0;
    do {
        received = ::recv(fd, ignored, sizeof ignored, 0);
    } while (received > 0);
    EXPECT_EQ(received, 0);
    ::close(fd);
    EXPECT_TRUE(peer->WaitForStderr("connection closed", 5s)) << peer->Stderr();

    EXPECT_EQ(proxy->Add(20, 22).get().dataElement1, 42U);
    EXPECT_EQ(peer->WaitExitStatus(0ms), std::nullopt) << "the peer must live on";
}

std::vector<std::uint8_t> Header(std::uint32_t length, std::uint8_t protocolVersion) {
    return {0x00,
            0x01,
            0x00,
            0x01,
            static_cast<std::uint8_t>(length >> 24U),
            static_cast<std::uint8_t>(length >> 16U),
            static_cast<std::uint8_t>(length >> 8U),
            static_cast<std::uint8_t>(length),
            0x00,
            0x01,
            0x00,
            0x01,
            protocolVersion,
            0x01,
            0x00,
            0x00};
}

INSTANTIATE_TEST_SUITE_P(Frames, BadFrameTest,
                         ::testing::Values(BadFrame{"WrongProtocolVersion", Header(8, 0x07)},
                                           BadFrame{"TooLarge", Header(0x7FFFFFF0, 0x01)},
                                           BadFrame{"LengthTooSmall", Header(3, 0x01)},
                                           BadFrame{"RequestBeforeHello", Header(8, 0x01)}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

TEST_F(CrossProcessTest, TheSocketOfAProcessThatIsGoneIsRemoved) {
    std::filesystem::create_directory(m_comDir);
    std::filesystem::permissions(m_comDir, std::filesystem::perms::owner_all);
    const std::string stale = m_comDir + "/4194303.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(stale));

    StartRuntime();
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(m_comDir + "/" + std::to_string(::getpid()) + ".sock"));
}

TEST_F(CrossProcessTest, ADirectoryOthersCanEnterIsNotUsed) {
    std::filesystem::create_directory(m_comDir);
    std::filesystem::permissions(m_comDir, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    StartRuntime();
    EXPECT_FALSE(std::filesystem::exists(m_comDir + "/" + std::to_string(::getpid()) + ".sock"));
    EXPECT_TRUE(m_log.WaitFor(
        [](const ara::log::CapturedMessage& m) {
            return m.level == ara::log::LogLevel::kError &&
                   m.Text().find("runtime directory unusable") != std::string::npos;
        },
        0ms));
}

}  // namespace

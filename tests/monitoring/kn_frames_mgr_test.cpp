// The broadcast-frame manager: which partitions send, and, in network namespaces, every frame as
// a receiver on the in-vehicle side sees it, following the event memory and prepare-for-shutdown
// from their real services, and the set-up with its failures.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "kn_frames_support.hpp"
#include "peer/state_management.hpp"
#include "state/prepare_for_shutdown.hpp"
#include "support/service_trace.hpp"

namespace {

using namespace std::chrono_literals;
using tdia::test::ErrorLine;
using tdia::test::InfoLine;
using tdia::test::KnFramesNetworkTest;
using tdia::test::KnFramesTest;
using tdia::test::LogLine;
using tdia::test::SendingPartition;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const char* const kEventMemory = "px::dm::dem::DiagnosticEventMemory";

LogLine CountLine(std::uint32_t count) {
    return InfoLine({"KnFramesMgr::DEMUpdated::DTCs stored count:", count});
}
const LogLine kServiceLost =
    tdia::test::WarnLine({"KnFramesMgr::DEMUpdated::DiagnosticEventMemory service not available!"});

// ---- Partitions without the frame ----

struct SilentCase {
    const char* name;
    std::optional<std::string> partition;
};

void PrintTo(const SilentCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class SilentPartitionTest : public KnFramesTest,
                            public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentPartitionTest, NeitherFollowsTheEventMemoryNorStartsASender) {
    OfferEventMemory(3);
    UseStore(GetParam().partition);
    m_manager = std::make_unique<tdia::test::KnFramesMgr>(*m_reader);
    m_manager->ActivateKnMessages();
    // Without a socket there is nothing to close: the descriptor 0 of the process stays open.
    if (::fcntl(0, F_GETFD) < 0) {
        ASSERT_EQ(::open("/dev/null", O_RDONLY), 0);
    }
    m_manager->CloseSocket();
    EXPECT_GE(::fcntl(0, F_GETFD), 0);
    // Joins any sender, so everything a sender would log is in by now.
    m_manager.reset();

    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "KnFramesMgr"),
                ElementsAre(LogLine{ara::log::LogLevel::kDebug,
                                    {"KnFramesMgr::Init Not initialized/supported for that "
                                     "partition"}}));
    const auto searched = tdia::test::ServicesSeen(m_log, "find started");
    EXPECT_EQ(std::count(searched.begin(), searched.end(), kEventMemory), 0);
}

INSTANTIATE_TEST_SUITE_P(Partitions, SilentPartitionTest,
                         ::testing::Values(SilentCase{"Housekeeping", "HK"},
                                           SilentCase{"Unknown", "XX"},
                                           SilentCase{"NotReadable", std::nullopt}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

TEST_F(KnFramesTest, ASendingPartitionFollowsTheEventMemoryBeforeItIsActivated) {
    OfferEventMemory(2);
    UseStore(std::string{"JO"});
    m_manager = std::make_unique<tdia::test::KnFramesMgr>(*m_reader);
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, CountLine(2)));
    m_eventMemory->SetNumberOfStoredEventEntries(0);
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, CountLine(0)));
    m_eventMemory->Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kServiceLost));
    m_manager.reset();

    EXPECT_THAT(SenderLines(), ElementsAre(InfoLine({"KnFramesMgr::Init Initialized for Java"})));
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "DiagnosticEventMemory_KNFrames").back(),
                tdia::test::VerboseLine({"DiagnosticEventMemory_KNFrames", ": DESTRUCTOR"}));
}

// ---- The frame on a real network ----

class PartitionFrameTest : public KnFramesNetworkTest,
                           public ::testing::WithParamInterface<SendingPartition> {};

TEST_P(PartitionFrameTest, FramesOfThePartitionReachTheNetworkAndNoCopyTheSendingHost) {
    BuildNetwork(GetParam());
    StartManager();
    for (int frame = 0; frame < 3; ++frame) {
        // No count has arrived yet: no DTC stored.
        ASSERT_EQ(NextDtcByte(), tdia::test::kNoDtcStored);
    }
    // Looped-back copies are queued while sending, before the frame crosses the link.
    EXPECT_THAT(m_loopedBack->Drain(), ::testing::IsEmpty());

    std::vector<LogLine> expected{
        InfoLine({std::string{"KnFramesMgr::Init Initialized for "} +
                  (GetParam().name == std::string{"AO"} ? "Adaptive" : "Java")})};
    const auto setUp = tdia::test::SetUpLines(tdia::test::kFirstSourcePort);
    expected.insert(expected.end(), setUp.begin(), setUp.end());
    EXPECT_THAT(SenderLines(), ElementsAreArray(expected));
}

// One frame every 400 ms, from the start of one send to the start of the next: the median gap
// between the arrivals of a run of frames (stamped by the kernel as they arrive). A wake-up of the
// sender that a busy machine delays lengthens the one gap before that frame, and the next period
// counts from the late send: one or two such gaps do not move the median, as they would the mean.
TEST_P(PartitionFrameTest, FramesFollowEachOtherEvery400Milliseconds) {
    BuildNetwork(GetParam());
    StartManager();
    std::vector<std::chrono::system_clock::time_point> arrivals;
    while (arrivals.size() < 6) {
        const auto frame = m_receiver->Receive(std::chrono::seconds{5});
        ASSERT_TRUE(frame);
        arrivals.push_back(frame->arrival);
    }
    std::vector<std::chrono::system_clock::duration> gaps;
    for (std::size_t next = 1; next < arrivals.size(); ++next) {
        gaps.push_back(arrivals[next] - arrivals[next - 1]);
    }
    const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
    std::nth_element(gaps.begin(), middle, gaps.end());
    EXPECT_GT(*middle, std::chrono::milliseconds{350});
    EXPECT_LT(*middle, std::chrono::milliseconds{450});
}

INSTANTIATE_TEST_SUITE_P(Partitions, PartitionFrameTest,
                         ::testing::Values(tdia::test::kAdaptive, tdia::test::kJava),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

TEST_F(KnFramesNetworkTest, TheDtcBitFollowsTheEventMemoryAndKeepsItsValueWhenTheServiceGoes) {
    OfferEventMemory(3);
    BuildNetwork(tdia::test::kAdaptive);
    StartManager();
    EXPECT_TRUE(WaitForDtcByte(tdia::test::kDtcStored));
    m_eventMemory->SetNumberOfStoredEventEntries(0);
    EXPECT_TRUE(WaitForDtcByte(tdia::test::kNoDtcStored));
    m_eventMemory->SetNumberOfStoredEventEntries(1);
    EXPECT_TRUE(WaitForDtcByte(tdia::test::kDtcStored));

    m_eventMemory->Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kServiceLost));
    m_receiver->Drain();
    // At most one of these left before the loss was known; the frames go on either way.
    EXPECT_EQ(NextDtcByte(), tdia::test::kDtcStored);
    EXPECT_EQ(NextDtcByte(), tdia::test::kDtcStored);
    EXPECT_EQ(tdia::test::CountLine(m_log, CountLine(3)), 1U);
}

TEST_F(KnFramesNetworkTest, NoFrameWhileStateManagementAsksForPrepareForShutdown) {
    std::unique_ptr<tdia::peer::StateManagement> stateManagement;
    {
        px::com::runtime::Peer_process::Scope scope{m_peerProcess};
        stateManagement = std::make_unique<tdia::peer::StateManagement>();
    }
    OfferEventMemory(0);
    BuildNetwork(tdia::test::kAdaptive);
    StartManager();
    tavri::prepare_for_shutdown::PrepareForShutdown prepareForShutdown{{*m_manager}};
    ASSERT_EQ(NextDtcByte(), tdia::test::kNoDtcStored);

    stateManagement->SendState("Sarvik", 1, "kPrepSD");
    ASSERT_EQ(stateManagement->WaitForConfirmations(1).size(), 1U);
    m_eventMemory->SetNumberOfStoredEventEntries(4);
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, CountLine(4)));
    // The flag is set before the confirmation: only a send that had already looked at it can
    // still arrive. Over three periods nothing else may.
    EXPECT_LE(FramesWithin(1200ms), 1U);

    stateManagement->SendState("Sarvik", 2, "kRun");
    ASSERT_EQ(stateManagement->WaitForConfirmations(2).size(), 2U);
    // The first frame after the resumption carries the count that arrived meanwhile.
    EXPECT_EQ(NextDtcByte(), tdia::test::kDtcStored);
    EXPECT_EQ(NextDtcByte(), tdia::test::kDtcStored);
}

TEST_F(KnFramesNetworkTest, ASecondActivationWhileTheSenderRunsChangesNothing) {
    BuildNetwork(tdia::test::kJava);
    StartManager();
    ASSERT_TRUE(NextDtcByte());
    m_manager->ActivateKnMessages();
    ASSERT_TRUE(NextDtcByte());
    ASSERT_TRUE(NextDtcByte());
    EXPECT_EQ(
        tdia::test::CountLine(m_log, InfoLine({"KnFramesMgr::Socket for KnMessages created"})), 1U);
}

TEST_F(KnFramesNetworkTest, AFailedSendIsLoggedAndTheNextPeriodTriesAgain) {
    BuildNetwork(tdia::test::kAdaptive);
    StartManager();
    ASSERT_TRUE(NextDtcByte());
    m_network->RemoveSenderMulticastRoute();
    const LogLine failed = ErrorLine({"KnFramesMgr::SendKnMessages Send failed!"});
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, failed, 2));
    m_network->RestoreSenderMulticastRoute();
    m_receiver->Drain();
    EXPECT_TRUE(NextDtcByte());
}

TEST_F(KnFramesNetworkTest, WithoutItsInterfaceTheSenderLogsEveryOptionAndGivesUp) {
    BuildNetwork(tdia::test::kAdaptive, std::string{});
    StartManager();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, tdia::test::kSetUpFailed));
    m_manager.reset();

    const std::int32_t ok = 0;
    const std::int32_t failed = -1;
    EXPECT_THAT(
        SenderLines(),
        ElementsAre(
            InfoLine({"KnFramesMgr::Init Initialized for Adaptive"}),
            InfoLine({"KnFramesMgr::Socket for KnMessages created"}),
            ErrorLine({"KnFramesMgr::BindSocket setsockopt bindtodevice, result = ", failed,
                       ", strerror = ", "No such device"}),
            InfoLine({"KnFramesMgr::BindSocket setsockopt multicast_hops success, result = ", ok}),
            InfoLine({"KnFramesMgr::BindSocket setsockopt priority success, result = ", ok}),
            InfoLine(
                {"KnFramesMgr::BindSocket setsockopt loopback disable success, result = ", ok}),
            tdia::test::kSetUpFailed));
}

// A source address the node does not own fails every port alike: the port line stays, and one line
// before it names the address and the error.
TEST_F(KnFramesNetworkTest, ASourceAddressTheNodeDoesNotOwnIsNamedOnce) {
    BuildNetwork(tdia::test::kAdaptive);
    m_network->sender.Run({"ip", "-6", "addr", "del", "fd53:7a1e:5c00:3::10/64", "dev", "eth0.3"});
    StartManager();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, tdia::test::kSetUpFailed));
    auto lines = SenderLines();
    ASSERT_GE(lines.size(), 3U);
    EXPECT_THAT(std::vector<LogLine>(lines.end() - 3, lines.end()),
                ElementsAre(ErrorLine({"KnFramesMgr::BindSocket cannot bind to source address ",
                                       "fd53:7a1e:5c00:3::10",
                                       ", strerror = ", "Cannot assign requested address"}),
                            ErrorLine({"KnFramesMgr:: BindSocket could not find free port"}),
                            tdia::test::kSetUpFailed));
    EXPECT_FALSE(m_receiver->Receive(0ms));
}

// Local ports that other sockets of the node hold: the first free one from 49152 is taken,
// and 65535 is never tried.
struct PortCase {
    const char* name;
    std::uint16_t heldFrom;
    std::uint16_t heldTo;
    std::optional<std::uint16_t> bound;
};

void PrintTo(const PortCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class PortTest : public KnFramesNetworkTest, public ::testing::WithParamInterface<PortCase> {
  protected:
    ~PortTest() override {
        m_manager.reset();
        for (const int fd : m_held) {
            ::close(fd);
        }
    }

    // Sockets of the node's namespace bound to every port of the range, on any address.
    void HoldPorts(std::uint16_t from, std::uint16_t to) {
        const rlim_t needed = static_cast<rlim_t>(to - from) + 1 + 256;
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < needed) {
            if (limit.rlim_max < needed) {
                GTEST_SKIP() << "holding " << needed << " ports needs that many descriptors";
            }
            limit.rlim_cur = needed;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
        tdia::test::NetworkNamespace::Scope inside{m_network->sender};
        for (std::uint32_t port = from; port <= to; ++port) {
            const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            m_held.push_back(fd);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << port;
        }
    }

    std::vector<int> m_held;
};

TEST_P(PortTest, TheSenderTakesTheFirstFreePort) {
    const auto& param = GetParam();
    BuildNetwork(tdia::test::kAdaptive);
    HoldPorts(param.heldFrom, param.heldTo);
    if (IsSkipped()) {
        return;
    }
    StartManager();
    if (param.bound) {
        EXPECT_TRUE(NextDtcByte(*param.bound));
        EXPECT_TRUE(tdia::test::WaitForLine(
            m_log, InfoLine({"KnFramesMgr::BindSocket found free port ", *param.bound})));
        return;
    }
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, tdia::test::kSetUpFailed));
    auto lines = SenderLines();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_THAT(std::vector<LogLine>(lines.end() - 2, lines.end()),
                ElementsAre(ErrorLine({"KnFramesMgr:: BindSocket could not find free port"}),
                            tdia::test::kSetUpFailed));
    EXPECT_FALSE(m_receiver->Receive(0ms));
}

INSTANTIATE_TEST_SUITE_P(Ports, PortTest,
                         ::testing::Values(PortCase{"FirstTwoHeld", 49152, 49153, 49154},
                                           PortCase{"AllButTheLastHeld", 49152, 65533, 65534},
                                           PortCase{"AllHeld", 49152, 65534, std::nullopt}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

}  // namespace

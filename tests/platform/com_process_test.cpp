// The runtime between processes: offers, calls and notifications across processes, peers that
// go away, and what a connection may not carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "com_fixture.hpp"
#include "cross_process.hpp"
#include "px/com/someip/serialization.h"
#include "support/raw_peer.hpp"

namespace {

using namespace std::chrono_literals;
using comtest::Calculator;
using comtest::proxy::CalculatorProxy;
using px::com::ServiceHandleContainer;
using qm::com::runtime::Instance_id;
using tdia::test::ChildProcess;

using tdia::test::CrossProcessTest;
using tdia::test::Occurrences;
using tdia::test::RawConnection;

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

// A subscription is pending until the other process has taken it on: an event it sends before
// that is not received, one it sends after the state changed to subscribed is. The peer's only
// server thread is held by a call, so that the subscription waits there unread.
TEST_F(CrossProcessTest, ASubscriptionIsSubscribedOnceTheOtherProcessHasTakenItOn) {
    // What the handlers use outlives the proxy, whose end waits for a handler still running.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<px::com::Subscription_state> states;
    std::vector<std::uint32_t> ticks;
    auto proxy = ConnectToAPeer({{"TDIA_COM_SERVER_THREADS", "1"}});
    ASSERT_TRUE(proxy) << m_peer->Stderr();
    ASSERT_TRUE(m_peer->Command("block", "ok block"));
    auto held = proxy->Add(1, 2);
    ASSERT_TRUE(m_peer->WaitForStderr("Add held", 5s)) << m_peer->Stderr();

    proxy->Tick.SetSubscriptionStateChangeHandler([&](px::com::Subscription_state state) {
        {
            std::lock_guard<std::mutex> lock{mutex};
            states.push_back(state);
        }
        changed.notify_all();
    });
    proxy->Tick.SetReceiveHandler([&] {
        proxy->Tick.Update();
        {
            std::lock_guard<std::mutex> lock{mutex};
            for (const auto& sample : proxy->Tick.GetCachedSamples()) {
                ticks.push_back(*sample);
            }
        }
        proxy->Tick.Cleanup();
        changed.notify_all();
    });
    proxy->Tick.Subscribe(px::com::Event_cache_update_policy::kNewestN, 1);
    EXPECT_EQ(proxy->Tick.GetSubscriptionState(),
              px::com::Subscription_state::kSubscriptionPending);
    ASSERT_TRUE(m_peer->Command("tick 1", "ok tick 1"));

    ASSERT_TRUE(m_peer->Command("unblock", "ok unblock"));
    EXPECT_EQ(held.get().dataElement1, 3U);
    {
        std::unique_lock<std::mutex> lock{mutex};
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !states.empty(); }));
        EXPECT_THAT(states, ::testing::ElementsAre(px::com::Subscription_state::kSubscribed));
    }
    EXPECT_EQ(proxy->Tick.GetSubscriptionState(), px::com::Subscription_state::kSubscribed);
    ASSERT_TRUE(m_peer->Command("tick 2", "ok tick 2"));
    {
        std::unique_lock<std::mutex> lock{mutex};
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !ticks.empty(); }));
        EXPECT_THAT(ticks, ::testing::ElementsAre(2U));
    }

    // Once the instance is gone the subscription is pending again.
    ASSERT_TRUE(m_peer->Command("withdraw A", "ok withdraw A"));
    std::unique_lock<std::mutex> lock{mutex};
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return states.size() == 2; }));
    EXPECT_EQ(states.back(), px::com::Subscription_state::kSubscriptionPending);
    lock.unlock();
    EXPECT_EQ(proxy->Tick.GetSubscriptionState(),
              px::com::Subscription_state::kSubscriptionPending);
}

TEST_F(CrossProcessTest, AKilledPeerIsAWithdrawalAndItsPendingCallFails) {
    auto proxy = ConnectToAPeer();
    ASSERT_TRUE(proxy) << m_peer->Stderr();
    Search();
    ASSERT_TRUE(m_lists.WaitLatest({"A"}));
    ASSERT_TRUE(m_peer->Command("block", "ok block"));
    auto pending = proxy->Add(1, 2);
    EXPECT_EQ(pending.wait_for(100ms), qm::com::FutureStatus::kTimeout);

    m_peer->Signal(SIGKILL);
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
    auto proxy = ConnectToAPeer();
    ASSERT_TRUE(proxy) << m_peer->Stderr();

    RawConnection raw{SocketOf(*m_peer)};
    ASSERT_TRUE(raw.Open());
    ASSERT_TRUE(raw.Send(GetParam().bytes));
    EXPECT_TRUE(raw.ClosedByPeer(5s)) << "the peer must close its end";
    EXPECT_TRUE(m_peer->WaitForStderr("connection closed", 5s)) << m_peer->Stderr();

    EXPECT_EQ(proxy->Add(20, 22).get().dataElement1, 42U);
    EXPECT_EQ(m_peer->WaitExitStatus(0ms), std::nullopt) << "the peer must live on";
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

// Each request of one connection reaches the instance it names and its reply goes to the caller
// it names, also when these change from one request to the next; once an instance has gone, a
// request to it is answered as not available while the others are still answered.
TEST_F(CrossProcessTest, EachRequestOfAConnectionReachesTheInstanceAndCallerItNames) {
    namespace raw = tdia::test;
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    RawConnection connection{SocketOf(*peer)};
    ASSERT_TRUE(connection.Open());
    ASSERT_TRUE(connection.Send(raw::Hello(static_cast<std::uint32_t>(::getpid()))));
    const auto a = connection.OfferedNumber("comtest::Calculator", "A", 10s);
    ASSERT_TRUE(peer->Command("offer B", "ok offer B"));
    const auto b = connection.OfferedNumber("comtest::Calculator", "B", 10s);
    ASSERT_TRUE(a && b);
    ASSERT_NE(*a, *b);

    struct Call {
        std::uint16_t number;
        std::uint16_t client;
        std::uint32_t addend;
        std::uint8_t code;
    };
    std::uint16_t session = 0;
    const auto check = [&](const Call& call) {
        ++session;
        SCOPED_TRACE("session " + std::to_string(session));
        // Add (method 0) of interface version 3.
        ASSERT_TRUE(connection.Send(
            raw::Request(call.number, 0, 0x03, call.client, session,
                         px::com::someip::serialization::encode(call.addend, 1000U))));
        raw::Bytes frame;
        while (raw::Readable(connection.Fd(), 10s) && raw::ReceiveFrame(connection.Fd(), frame) &&
               !(raw::IsReply(frame) && raw::SessionOf(frame.data()) == session)) {
        }
        ASSERT_TRUE(raw::IsReply(frame) && raw::SessionOf(frame.data()) == session);
        EXPECT_EQ((frame[0] << 8U) | frame[1], call.number);
        EXPECT_EQ((frame[8] << 8U) | frame[9], call.client);
        EXPECT_EQ(frame[15], call.code);
        if (call.code == 0x00) {
            ASSERT_EQ(frame.size(), 20U);
            const std::uint32_t sum = (std::uint32_t{frame[16]} << 24U) |
                                      (std::uint32_t{frame[17]} << 16U) |
                                      (std::uint32_t{frame[18]} << 8U) | frame[19];
            EXPECT_EQ(sum, call.addend + 1000U);
        }
    };
    for (const Call& call :
         {Call{*a, 0x11, 1, 0x00}, Call{*b, 0x11, 2, 0x00}, Call{*b, 0x22, 3, 0x00},
          Call{*a, 0x22, 4, 0x00}, Call{*a, 0x11, 5, 0x00}}) {
        check(call);
    }
    ASSERT_TRUE(peer->Command("withdraw A", "ok withdraw A"));
    for (const Call& call :
         {Call{*a, 0x11, 6, 0xFF}, Call{*b, 0x11, 7, 0x00}, Call{*a, 0x22, 8, 0xFF}}) {
        check(call);
    }
}

// Offers reach every peer, those made before a peer came and those made after.
TEST_F(CrossProcessTest, OffersReachEveryPeerWhenTheyCame) {
    auto offering = StartPeer();
    ASSERT_TRUE(offering->Command("offer Before", "ok offer Before"));
    std::vector<std::unique_ptr<ChildProcess>> others;
    for (int index = 0; index < 3; ++index) {
        others.push_back(StartPeer());
        ASSERT_TRUE(others.back()->Command("call Before 1 1", "ok call Before 1/1", 30s))
            << others.back()->Stderr();
    }
    ASSERT_TRUE(offering->Command("offer After", "ok offer After"));
    for (const auto& other : others) {
        EXPECT_TRUE(other->Command("call After 1 1", "ok call After 1/1", 30s)) << other->Stderr();
    }
}

// A process starts without waiting for its peers: one that never takes the connection (its
// queue of waiting connections full) holds up neither the start nor the other peers, and is left
// with a line.
TEST_F(CrossProcessTest, APeerThatNeverAcceptsHoldsUpNoStart) {
    ASSERT_EQ(::mkdir(m_comDir.c_str(), 0700), 0);
    const std::string stuck = m_comDir + "/" + std::to_string(::getpid()) + ".sock";
    const int listener = tdia::test::ListenOn(stuck, 0);
    ASSERT_GE(listener, 0);
    RawConnection filling{stuck};
    ASSERT_TRUE(filling.Open());

    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A", 30s)) << peer->Stderr();
    auto other = StartPeer();
    EXPECT_TRUE(other->Command("call A 1 1", "ok call A 1/1", 30s)) << other->Stderr();
    EXPECT_TRUE(peer->WaitForStderr("peer unreachable", 30s)) << peer->Stderr();
    filling.Close();
    ::close(listener);
    ExpectAFreshClientAnswered();
}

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
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return !std::filesystem::exists(stale); }));
    EXPECT_TRUE(std::filesystem::exists(m_comDir + "/" + std::to_string(::getpid()) + ".sock"));
}

// A runtime directory whose sockets could not be named is not used: one line says why and
// names the setting, and the process runs on without the transport.
TEST_F(CrossProcessTest, ADirectoryTooLongForItsSocketsIsNotUsed) {
    const std::string tooLong = m_dir.Path() + "/" + std::string(120, 'd');
    ::setenv("TDIA_COM_DIR", tooLong.c_str(), 1);
    StartRuntime();
    EXPECT_FALSE(std::filesystem::exists(tooLong));
    EXPECT_TRUE(m_log.WaitFor(
        [](const ara::log::CapturedMessage& m) {
            return m.level == ara::log::LogLevel::kError &&
                   m.Text().find("runtime directory unusable") != std::string::npos &&
                   m.Text().find("TDIA_COM_DIR") != std::string::npos;
        },
        0ms));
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

// Near its descriptor limit a process leaves further connections waiting instead of trying again
// and again, says so once, and takes connections again once descriptors are free.
TEST_F(CrossProcessTest, AtTheDescriptorLimitConnectionsWaitAndOneLineSaysSo) {
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    ASSERT_TRUE(peer->Command("nofile 100", "ok nofile 100"));
    std::vector<RawConnection> flood;
    for (int index = 0; index < 150; ++index) {
        flood.emplace_back(SocketOf(*peer));
        ASSERT_TRUE(flood.back().Open()) << index;
    }
    EXPECT_TRUE(peer->WaitForStderr("descriptor limit reached", 10s)) << peer->Stderr();

    flood.clear();
    ExpectAFreshClientAnswered();
    EXPECT_EQ(Occurrences(peer->Stderr(), "descriptor limit reached"), 1) << peer->Stderr();
}

// Requests of the instance in batches, for a raw peer that has said hello.
std::vector<std::uint8_t> AddRequests(std::uint16_t number, int count) {
    std::vector<std::uint8_t> batch;
    for (int index = 0; index < count; ++index) {
        const auto one = tdia::test::Request(
            number, Calculator::Add::method_id,
            static_cast<std::uint8_t>(Calculator::description_word >> 16U), 1,
            static_cast<std::uint16_t>(index + 1),
            px::com::someip::serialization::encode(std::uint32_t{1}, std::uint32_t{2}));
        batch.insert(batch.end(), one.begin(), one.end());
    }
    return batch;
}

// A raw connection that has said hello to the peer, once the peer offers A; A's number there.
struct RawToA {
    RawConnection raw;
    std::optional<std::uint16_t> number;
};
RawToA HelloToA(ChildProcess& peer, const std::string& socket) {
    if (!peer.Command("offer A", "ok offer A")) {
        return {RawConnection{-1}, std::nullopt};
    }
    RawConnection raw{socket};
    if (!raw.Send(tdia::test::Hello(static_cast<std::uint32_t>(::getpid())))) {
        return {std::move(raw), std::nullopt};
    }
    auto number = raw.OfferedNumber(Calculator::service_id, "A", 10s);
    return {std::move(raw), number};
}

// A peer that sends requests and never reads the replies is disconnected, with a line, once too
// much waits for it; the process goes on answering others.
TEST_F(CrossProcessTest, APeerThatNeverReadsIsDisconnectedWithALine) {
    auto peer = StartPeer();
    auto [raw, number] = HelloToA(*peer, SocketOf(*peer));
    ASSERT_TRUE(number) << peer->Stderr();

    // Far more replies than the process keeps for one connection, none of them read.
    const auto batch = AddRequests(*number, 1000);
    bool dropped = false;
    for (int sent = 0; sent < 2000 && !dropped; ++sent) {
        dropped = !raw.Send(batch);
    }
    EXPECT_TRUE(dropped || raw.ClosedByPeer(10s));
    EXPECT_TRUE(peer->WaitForStderr("does not read", 10s)) << peer->Stderr();
    ExpectAFreshClientAnswered();
}

// Replies that the socket cannot take wait for the peer to read them and go as it does: a peer
// that sends many requests before it reads gets every reply once, with its own result.
TEST_F(CrossProcessTest, RepliesWaitForAPeerThatReadsLateAndAllArrive) {
    auto peer = StartPeer();
    auto [raw, number] = HelloToA(*peer, SocketOf(*peer));
    ASSERT_TRUE(number) << peer->Stderr();

    // 480 KB of requests, sent before a reply is read: their 20,000 replies fill this side's
    // socket many times over while far less than the process keeps for a connection waits.
    constexpr int kRequests = 20000;
    ASSERT_TRUE(raw.Send(AddRequests(*number, kRequests)));
    std::vector<int> answers(kRequests + 1, 0);
    int received = 0;
    tdia::test::Bytes frame;
    while (received < kRequests && tdia::test::Readable(raw.Fd(), 10s) &&
           tdia::test::ReceiveFrame(raw.Fd(), frame)) {
        ASSERT_TRUE(tdia::test::IsReply(frame));
        ASSERT_EQ(frame.size(), 20U);
        EXPECT_EQ(tdia::test::Bytes(frame.begin() + 15, frame.end()),
                  (tdia::test::Bytes{0x00, 0, 0, 0, 3}));
        const auto session = tdia::test::SessionOf(frame.data());
        ASSERT_GE(session, 1);
        ASSERT_LE(session, kRequests);
        ++answers[session];
        ++received;
    }
    EXPECT_EQ(received, kRequests) << peer->Stderr();
    EXPECT_EQ(std::count(answers.begin() + 1, answers.end(), 1), kRequests);
}

struct LatePeer {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* line;
    friend std::ostream& operator<<(std::ostream& out, const LatePeer& c) { return out << c.name; }
};

class LatePeerTest : public CrossProcessTest, public ::testing::WithParamInterface<LatePeer> {};

// A connection that never says who it is, or whose message never ends, holds what it sent only
// for a while: it is dropped with a line, and the process goes on answering others.
TEST_P(LatePeerTest, IsDroppedWithALine) {
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    RawConnection raw{SocketOf(*peer)};
    ASSERT_TRUE(raw.Open());
    ASSERT_TRUE(raw.Send(GetParam().bytes));
    EXPECT_TRUE(raw.ClosedByPeer(30s));
    EXPECT_TRUE(peer->WaitForStderr(GetParam().line, 5s)) << peer->Stderr();
    ExpectAFreshClientAnswered();
}

std::vector<std::uint8_t> HalfAHello() {
    auto bytes = tdia::test::Hello(static_cast<std::uint32_t>(::getpid()));
    bytes.resize(10);
    return bytes;
}

std::vector<std::uint8_t> HelloThenTheStartOfAMessage() {
    auto bytes = tdia::test::Hello(static_cast<std::uint32_t>(::getpid()));
    const auto start = Header(1000, 0x01);
    bytes.insert(bytes.end(), start.begin(), start.end());
    bytes.resize(bytes.size() + 100, 0);
    return bytes;
}

// Before its hello a connection may send no more than a hello: the start of a larger message is
// refused at once, not kept until the hello is late.
TEST_F(CrossProcessTest, BeforeItsHelloAConnectionMaySendNoMoreThanAHello) {
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    RawConnection raw{SocketOf(*peer)};
    ASSERT_TRUE(raw.Open());
    auto start = Header(1000, 0x01);
    start.resize(start.size() + 100, 0);
    ASSERT_TRUE(raw.Send(start));
    EXPECT_TRUE(raw.ClosedByPeer(30s));
    EXPECT_TRUE(peer->WaitForStderr("before its hello", 5s)) << peer->Stderr();
    ExpectAFreshClientAnswered();
}

INSTANTIATE_TEST_SUITE_P(Peers, LatePeerTest,
                         ::testing::Values(LatePeer{"NoHello", {}, "no hello"},
                                           LatePeer{"HalfAHello", HalfAHello(), "no hello"},
                                           LatePeer{"AMessageThatNeverEnds",
                                                    HelloThenTheStartOfAMessage(),
                                                    "did not complete"}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// A connection whose hello claims the number of another process is dropped with a line: it
// cannot take that process's place, whose instances stay reachable.
TEST_F(CrossProcessTest, AHelloClaimingAnotherProcessIsDroppedWithALine) {
    auto claimed = StartPeer();
    ASSERT_TRUE(claimed->Command("offer B", "ok offer B"));
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    ASSERT_TRUE(peer->Command("call B 1 1", "ok call B 1/1")) << peer->Stdout();

    RawConnection raw{SocketOf(*peer)};
    ASSERT_TRUE(raw.Send(tdia::test::Hello(static_cast<std::uint32_t>(claimed->Pid()))));
    EXPECT_TRUE(raw.ClosedByPeer(10s));
    EXPECT_TRUE(peer->WaitForStderr("claiming", 5s)) << peer->Stderr();
    EXPECT_TRUE(peer->Command("call B 1 1", "ok call B 1/1", 30s)) << peer->Stdout();
    ExpectAFreshClientAnswered();
}

// A peer that offers more instances than a process ever has is disconnected with a line; the
// process goes on answering others.
TEST_F(CrossProcessTest, APeerOfferingTooManyInstancesIsDisconnectedWithALine) {
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    // Offers come over the connection the process opens to its peer once the peer has said
    // hello: this process listens as a runtime does.
    const int listener =
        tdia::test::ListenOn(m_comDir + "/" + std::to_string(::getpid()) + ".sock");
    ASSERT_GE(listener, 0);
    RawConnection raw{SocketOf(*peer)};
    ASSERT_TRUE(raw.Send(tdia::test::Hello(static_cast<std::uint32_t>(::getpid()))));
    ASSERT_TRUE(tdia::test::Readable(listener, 10s)) << "the peer does not connect back";
    RawConnection back{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
    ::close(listener);
    std::vector<std::uint8_t> offers = tdia::test::Hello(static_cast<std::uint32_t>(::getpid()));
    for (std::uint16_t number = 1; number <= 1100; ++number) {
        const auto one =
            tdia::test::OfferMessage(number, Calculator::description_word, Calculator::service_id,
                                     "X" + std::to_string(number));
        offers.insert(offers.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(back.Send(offers));
    EXPECT_TRUE(back.ClosedByPeer(10s));
    EXPECT_TRUE(peer->WaitForStderr("offers", 5s)) << peer->Stderr();
    raw.Close();
    ExpectAFreshClientAnswered();
}

// Messages that have begun and not ended share one budget in a process, however many connections
// they come on: connections that would take more are dropped with a line, and the process goes
// on answering others.
TEST_F(CrossProcessTest, UnfinishedMessagesOfAllConnectionsShareOneBudget) {
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    // Each connection says hello and sends all of a message of 1 MiB but its last byte: 40 of
    // them would hold 40 MiB.
    auto partial = tdia::test::Hello(static_cast<std::uint32_t>(::getpid()));
    auto start = Header((1U << 20U) - 8U, 0x01);
    start.resize((1U << 20U) - 1U, 0);
    partial.insert(partial.end(), start.begin(), start.end());
    std::vector<RawConnection> open;
    for (int index = 0; index < 40; ++index) {
        open.emplace_back(SocketOf(*peer));
        ASSERT_TRUE(open.back().Open()) << index;
        open.back().Send(partial);
    }
    EXPECT_TRUE(peer->WaitForStderr("would hold more than 33554432 bytes in all", 30s))
        << peer->Stderr();
    // Ended: what the process sent is read, then the end of the stream, at once.
    const auto ended = [](const RawConnection& connection) {
        char buffer[4096];
        for (;;) {
            const ssize_t received = ::recv(connection.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (received > 0 || (received < 0 && errno == EINTR)) {
                continue;
            }
            return received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    };
    const auto dropped = static_cast<std::size_t>(std::count_if(open.begin(), open.end(), ended));
    EXPECT_GE(dropped, 1U);
    ExpectAFreshClientAnswered();
}

// A new process learns of the offers, and says its hello, while every server thread of the
// offering process is held by a handler: it can call once one is free.
TEST_F(CrossProcessTest, ANewProcessSeesTheOffersWhileEveryServerThreadIsHeld) {
    auto proxy = ConnectToAPeer({{"TDIA_COM_SERVER_THREADS", "4"}});
    ASSERT_TRUE(proxy) << m_peer->Stderr();
    ASSERT_TRUE(m_peer->Command("block", "ok block"));
    std::vector<qm::com::Future<Calculator::Add::Output>> held;
    for (std::uint32_t call = 0; call < 4; ++call) {
        held.push_back(proxy->Add(call, 1));
    }
    ASSERT_TRUE(tdia::test::WaitUntil([&] {
        return Occurrences(m_peer->Stderr(), "Add held") == 4;
    })) << m_peer->Stderr();

    auto other = StartPeer();
    EXPECT_TRUE(other->Command("find A", "ok find A", 30s)) << other->Stdout();

    ASSERT_TRUE(m_peer->Command("unblock", "ok unblock"));
    for (std::uint32_t call = 0; call < 4; ++call) {
        EXPECT_EQ(held[call].get().dataElement1, call + 1);
    }
    EXPECT_TRUE(other->Command("call A 1 1", "ok call A 1/1", 30s)) << other->Stdout();
}

// What this process sees of the requests on a connection it accepted from the process under
// test, and answers: Add with the sum.
bool AnswerAnAdd(const RawConnection& connection) {
    std::vector<std::uint8_t> frame;
    while (tdia::test::Readable(connection.Fd(), 30s) &&
           tdia::test::ReceiveFrame(connection.Fd(), frame)) {
        const auto header = px::com::someip::DecodeHeader(frame.data(), frame.size());
        if (header.message_type != px::com::someip::MessageType::kRequest) {
            continue;
        }
        std::uint32_t a = 0;
        std::uint32_t b = 0;
        px::com::someip::serialization::Deserializer in{
            frame.data() + px::com::someip::kHeaderSize,
            frame.size() - px::com::someip::kHeaderSize};
        px::com::someip::serialization::deserialize(in, a);
        px::com::someip::serialization::deserialize(in, b);
        auto reply = header;
        reply.message_type = px::com::someip::MessageType::kResponse;
        return connection.Send(
            px::com::someip::EncodeMessage(reply, px::com::someip::serialization::encode(a + b)));
    }
    return false;
}

// Waits for the first request on the connection.
bool ARequestArrives(const RawConnection& connection) {
    std::vector<std::uint8_t> frame;
    while (tdia::test::Readable(connection.Fd(), 30s) &&
           tdia::test::ReceiveFrame(connection.Fd(), frame)) {
        if (px::com::someip::DecodeHeader(frame.data(), frame.size()).message_type ==
            px::com::someip::MessageType::kRequest) {
            return true;
        }
    }
    return false;
}

// A peer that sends one message over the size limit loses its connection, and the call that was
// pending on it fails; the process connects to it again, since it still listens, sees its
// offers again and calls it as before.
TEST_F(CrossProcessTest, AFaultyPeerThatStillListensIsConnectedToAgain) {
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    // This process plays the faulty peer: it listens as a runtime does and offers R over every
    // connection the process under test opens to it.
    const auto self = static_cast<std::uint32_t>(::getpid());
    const int listener = tdia::test::ListenOn(m_comDir + "/" + std::to_string(self) + ".sock");
    ASSERT_GE(listener, 0);
    const auto acceptOffering = [&] {
        if (!tdia::test::Readable(listener, 30s)) {
            return RawConnection{-1};
        }
        RawConnection back{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)};
        auto hello = tdia::test::Hello(self);
        const auto offer =
            tdia::test::OfferMessage(7, Calculator::description_word, Calculator::service_id, "R");
        hello.insert(hello.end(), offer.begin(), offer.end());
        back.Send(hello);
        return back;
    };
    RawConnection toPeer{SocketOf(*peer)};
    ASSERT_TRUE(toPeer.Send(tdia::test::Hello(self)));
    {
        const auto first = acceptOffering();
        ASSERT_TRUE(first.Open()) << "the process does not connect";
        peer->WriteStdin("call R 1 1\n");
        ASSERT_TRUE(ARequestArrives(first)) << peer->Stderr();
        ASSERT_TRUE(first.Send(Header(2U << 20U, 0x01)));
        EXPECT_TRUE(peer->WaitForStdout("ok call R 0/1", 30s)) << peer->Stdout();
        EXPECT_TRUE(first.ClosedByPeer(5s));
    }
    EXPECT_TRUE(peer->WaitForStderr("connecting again", 5s)) << peer->Stderr();

    const auto second = acceptOffering();
    ASSERT_TRUE(second.Open()) << "the process does not connect again";
    peer->WriteStdin("call R 1 1\n");
    EXPECT_TRUE(AnswerAnAdd(second));
    EXPECT_TRUE(peer->WaitForStdout("ok call R 1/1", 30s)) << peer->Stdout();
    ::close(listener);
}

struct LettingGo {
    const char* name;
    std::function<void(ChildProcess&)> act;
    friend std::ostream& operator<<(std::ostream& out, const LettingGo& c) { return out << c.name; }
};

class OneOfferTest : public CrossProcessTest, public ::testing::WithParamInterface<LettingGo> {};

// An instance that another live process offers cannot be offered: the offer fails as a refused
// offer does, with one error line naming both processes, both ways round. Once the other process
// has withdrawn it, or has gone, it can.
TEST_P(OneOfferTest, AnInstanceAnotherLiveProcessOffersIsRefusedUntilItLetsGo) {
    StartRuntime();
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    tdia::test::Calculator_impl mine{"A"};
    EXPECT_THROW(mine.OfferService(), px::com::Invalid_argument_exception);
    const auto refusals = [&] {
        std::vector<std::string> lines;
        for (const auto& message : m_log.Messages()) {
            if (message.level == ara::log::LogLevel::kError &&
                message.Text().find("offer refused") != std::string::npos) {
                lines.push_back(message.Text());
            }
        }
        return lines;
    };
    const auto lines = refusals();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines.front().find("\"pid\":\"" + std::to_string(::getpid()) + "\""),
              std::string::npos)
        << lines.front();
    EXPECT_NE(lines.front().find("\"offeredBy\":\"" + std::to_string(peer->Pid()) + "\""),
              std::string::npos)
        << lines.front();

    tdia::test::Calculator_impl other{"B"};
    other.OfferService();
    EXPECT_TRUE(peer->Command("offer B", "failed offer B")) << peer->Stdout();
    EXPECT_TRUE(peer->WaitForStderr("offered by process " + std::to_string(::getpid()), 5s))
        << peer->Stderr();

    GetParam().act(*peer);
    EXPECT_NO_THROW(mine.OfferService());
    EXPECT_EQ(refusals().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Peers, OneOfferTest,
                         ::testing::Values(LettingGo{"Withdrawn",
                                                     [](ChildProcess& peer) {
                                                         ASSERT_TRUE(peer.Command("withdraw A",
                                                                                  "ok withdraw A"));
                                                     }},
                                           LettingGo{"Killed",
                                                     [](ChildProcess& peer) {
                                                         peer.Signal(SIGKILL);
                                                         ASSERT_TRUE(
                                                             peer.WaitExit(10s).has_value());
                                                     }}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// Lines about dropped connections are bounded: a peer that has many connections dropped at once
// makes a few lines, and one more that counts the rest.
TEST_F(CrossProcessTest, LinesAboutDroppedConnectionsAreBounded) {
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    constexpr int kDropped = 50;
    for (int index = 0; index < kDropped; ++index) {
        RawConnection raw{SocketOf(*peer)};
        ASSERT_TRUE(raw.Send(Header(3, 0x01)));
        ASSERT_TRUE(raw.ClosedByPeer(10s)) << index;
    }
    const auto counted = [&](int& written) {
        const auto text = peer->Stderr();
        written = Occurrences(text, "\"event\":\"connection closed\"");
        int leftOut = 0;
        const std::string key = "\"count\":\"";
        std::istringstream lines{text};
        for (std::string line; std::getline(lines, line);) {
            const auto count = line.find(key);
            if (line.find("connection lines left out") != std::string::npos &&
                count != std::string::npos) {
                leftOut += std::stoi(line.substr(count + key.size()));
            }
        }
        return written + leftOut;
    };
    int written = 0;
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return counted(written) == kDropped; }, 30s))
        << peer->Stderr();
    EXPECT_LT(written, kDropped);
    EXPECT_GE(written, 10);
    ExpectAFreshClientAnswered();
}

}  // namespace

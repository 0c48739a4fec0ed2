// The runtime between processes under concurrent use: what the handler guarantees promise holds
// across a connection, and no call is lost or left waiting when a peer goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cross_process.hpp"
#include "support/raw_peer.hpp"

namespace {

using namespace std::chrono_literals;
using comtest::Calculator;
using comtest::proxy::CalculatorProxy;

// Add answers once `width` calls are inside at the same time, or refuses after a long wait.
class BarrierCalculator : public comtest::skeleton::CalculatorSkeleton {
  public:
    BarrierCalculator(const std::string& instance, int width)
        : CalculatorSkeleton{qm::com::runtime::Instance_id{instance},
                             px::com::Method_call_processing_mode::kEvent},
          m_width{width} {
        Level.Update(0);
        Names.Update({instance});
    }
    ~BarrierCalculator() override { StopOfferService(); }

    qm::com::Future<Calculator::Add::Output> Add(std::uint32_t a, std::uint32_t b) override {
        std::unique_lock<std::mutex> lock{m_mutex};
        ++m_inside;
        m_most = std::max(m_most, m_inside);
        m_changed.notify_all();
        const bool together = m_changed.wait_for(lock, 20s, [this] { return m_most >= m_width; });
        --m_inside;
        qm::com::Promise<Calculator::Add::Output> promise;
        if (together) {
            promise.set_value(Calculator::Add::Output{a + b});
        } else {
            promise.set_exception(Calculator::Refused(std::uint8_t{1}));
        }
        return promise.get_future();
    }

    int Most() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_most;
    }

  private:
    const int m_width;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside{0};
    int m_most{0};
};

using CrossProcessConcurrencyTest = tdia::test::CrossProcessTest;

// Calls of one instance that arrive together over one connection run at the same time on the
// server pool, as calls of this process's own clients do.
TEST_F(CrossProcessConcurrencyTest, CallsFromAnotherProcessRunInParallel) {
    StartRuntime();
    BarrierCalculator service{"S", 4};
    service.OfferService();
    auto peer = StartPeer();
    EXPECT_TRUE(peer->Command("call S 4 1", "ok call S 4/4", 60s)) << peer->Stdout();
    EXPECT_EQ(service.Most(), 4);
}

// Requests written in one piece, more than one read of the connection takes and cut anywhere
// (a header across two reads, a request larger than a read), are each answered once with their
// own result, while the pool answers them in parallel.
TEST_F(CrossProcessConcurrencyTest, RequestsWrittenAtOnceAreEachAnsweredWithTheirOwnResult) {
    namespace raw = tdia::test;
    auto peer = StartPeer();
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    raw::RawConnection connection{SocketOf(*peer)};
    ASSERT_TRUE(connection.Open());
    ASSERT_TRUE(connection.Send(raw::Hello(static_cast<std::uint32_t>(::getpid()))));
    const auto number = connection.OfferedNumber("comtest::Calculator", "A", 10s);
    ASSERT_TRUE(number);

    // 24 bytes each: 1,024 is not a multiple, nor is any power of two above 8.
    std::map<std::uint16_t, std::uint32_t> expected;
    raw::Bytes all;
    for (std::uint16_t session = 1; session <= 300; ++session) {
        const std::uint32_t a = 1000U * session;
        const std::uint32_t b = session;
        const auto request = raw::Request(*number, 0, 0x03, 0x77, session,
                                          px::com::someip::serialization::encode(a, b));
        all.insert(all.end(), request.begin(), request.end());
        expected[session] = a + b;
    }
    // One request of 3,000 bytes among them, answered as its handler sees fit, but once.
    const std::uint16_t large = 301;
    const auto oversized = raw::Request(*number, 0, 0x03, 0x77, large, raw::Bytes(3000, 0x5A));
    all.insert(all.begin() + 150 * 24, oversized.begin(), oversized.end());
    ASSERT_TRUE(connection.Send(all));

    std::map<std::uint16_t, std::uint32_t> answered;
    std::size_t largeAnswers = 0;
    raw::Bytes frame;
    while (answered.size() + largeAnswers < expected.size() + 1 &&
           raw::Readable(connection.Fd(), 10s) && raw::ReceiveFrame(connection.Fd(), frame)) {
        ASSERT_TRUE(raw::IsReply(frame));
        const auto session = raw::SessionOf(frame.data());
        if (session == large) {
            ++largeAnswers;
            continue;
        }
        ASSERT_EQ(frame.size(), 20U);
        EXPECT_EQ(frame[15], 0x00);
        const std::uint32_t sum = (std::uint32_t{frame[16]} << 24U) |
                                  (std::uint32_t{frame[17]} << 16U) |
                                  (std::uint32_t{frame[18]} << 8U) | frame[19];
        EXPECT_TRUE(answered.emplace(session, sum).second) << "answered twice: " << session;
    }
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(largeAnswers, 1U);
}

// The first reply with this session on the connection, within the time-out.
std::optional<tdia::test::Bytes> ReplyTo(const tdia::test::RawConnection& connection,
                                         std::uint16_t session) {
    tdia::test::Bytes frame;
    while (tdia::test::Readable(connection.Fd(), 20s) &&
           tdia::test::ReceiveFrame(connection.Fd(), frame)) {
        if (tdia::test::IsReply(frame) && tdia::test::SessionOf(frame.data()) == session) {
            return frame;
        }
    }
    return std::nullopt;
}

struct HeldCase {
    const char* name;
    // The second request comes over the connection whose request is held.
    bool sameConnection;
};

class HeldHandlerTest : public CrossProcessConcurrencyTest,
                        public ::testing::WithParamInterface<HeldCase> {};

// A handler that does not return holds its own server thread alone: a request that comes while a
// thread is free is answered, over the same connection or another one.
TEST_P(HeldHandlerTest, AHeldHandlerHoldsUpNoRequestWhileAThreadIsFree) {
    namespace raw = tdia::test;
    auto peer = StartPeer({{"TDIA_COM_SERVER_THREADS", "2"}});
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    raw::RawConnection first{SocketOf(*peer)};
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(first.Send(raw::Hello(pid)));
    const auto number = first.OfferedNumber("comtest::Calculator", "A", 10s);
    ASSERT_TRUE(number);
    raw::RawConnection other{GetParam().sameConnection ? -1 : raw::ConnectTo(SocketOf(*peer))};
    if (!GetParam().sameConnection) {
        ASSERT_TRUE(other.Open());
        ASSERT_TRUE(other.Send(raw::Hello(pid)));
        ASSERT_TRUE(other.OfferedNumber("comtest::Calculator", "A", 10s));
    }
    const raw::RawConnection& second = GetParam().sameConnection ? first : other;

    ASSERT_TRUE(peer->Command("block", "ok block"));
    ASSERT_TRUE(first.Send(raw::Request(*number, 0x0000, 0x03, 0x77, 1,
                                        px::com::someip::serialization::encode(2U, 3U))));
    ASSERT_TRUE(peer->WaitForStderr("Add held", 10s)) << peer->Stderr();
    // The getter of Level, whose value the peer set to 0.
    ASSERT_TRUE(second.Send(raw::Request(*number, 0x0001, 0x03, 0x78, 2, {})));
    const auto level = ReplyTo(second, 2);
    ASSERT_TRUE(level) << "the getter waited for the held handler";
    EXPECT_EQ(raw::Bytes(level->begin() + 15, level->end()), (raw::Bytes{0x00, 0, 0, 0, 0}));

    ASSERT_TRUE(peer->Command("unblock", "ok unblock"));
    const auto sum = ReplyTo(first, 1);
    ASSERT_TRUE(sum);
    EXPECT_EQ(raw::Bytes(sum->begin() + 15, sum->end()), (raw::Bytes{0x00, 0, 0, 0, 5}));
}

INSTANTIATE_TEST_SUITE_P(Connections, HeldHandlerTest,
                         ::testing::Values(HeldCase{"SameConnection", true},
                                           HeldCase{"OtherConnection", false}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

// The server pool starts with four threads and adds one for each connection that comes while every
// thread is home to one, up to the most the setting allows: with a most of 6, six connections
// each hold a call at once, and a seventh connection's call waits until one is let go.
TEST_F(CrossProcessConcurrencyTest, ThreadsAreAddedForConnectionsUpToTheMost) {
    namespace raw = tdia::test;
    auto peer = StartPeer({{"TDIA_COM_SERVER_THREADS", "6"}});
    ASSERT_TRUE(peer->Command("offer A", "ok offer A"));
    std::vector<raw::RawConnection> connections;
    std::optional<std::uint16_t> number;
    for (int index = 0; index < 7; ++index) {
        connections.emplace_back(SocketOf(*peer));
        ASSERT_TRUE(connections.back().Send(raw::Hello(static_cast<std::uint32_t>(::getpid()))));
        number = connections.back().OfferedNumber("comtest::Calculator", "A", 10s);
        ASSERT_TRUE(number);
    }
    const auto add = [&](int index) {
        const auto session = static_cast<std::uint16_t>(index + 1);
        return connections[static_cast<std::size_t>(index)].Send(raw::Request(
            *number, 0x0000, 0x03, 0x77, session,
            px::com::someip::serialization::encode(std::uint32_t{100}, std::uint32_t{session})));
    };

    ASSERT_TRUE(peer->Command("block", "ok block"));
    for (int index = 0; index < 6; ++index) {
        ASSERT_TRUE(add(index));
    }
    ASSERT_TRUE(raw::WaitUntil([&] { return raw::Occurrences(peer->Stderr(), "Add held") == 6; }))
        << peer->Stderr();
    ASSERT_TRUE(add(6));
    // Every thread is held: nothing takes the seventh call however long it waits.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(raw::Occurrences(peer->Stderr(), "Add held"), 6) << peer->Stderr();

    ASSERT_TRUE(peer->Command("unblock", "ok unblock"));
    for (int index = 0; index < 7; ++index) {
        const auto sum = ReplyTo(connections[static_cast<std::size_t>(index)],
                                 static_cast<std::uint16_t>(index + 1));
        ASSERT_TRUE(sum) << "no reply on connection " << index;
        EXPECT_EQ(raw::Bytes(sum->begin() + 15, sum->end()),
                  (raw::Bytes{0x00, 0, 0, 0, static_cast<std::uint8_t>(101 + index)}));
    }
}

// Add of a skeleton whose calls run one at a time: a call waits a little for another to come
// in beside it, which must never happen.
class OneAtATimeCalculator : public comtest::skeleton::CalculatorSkeleton {
  public:
    explicit OneAtATimeCalculator(const std::string& instance)
        : CalculatorSkeleton{qm::com::runtime::Instance_id{instance},
                             px::com::Method_call_processing_mode::kEventSingleThread} {
        Level.Update(0);
        Names.Update({instance});
    }
    ~OneAtATimeCalculator() override { StopOfferService(); }

    qm::com::Future<Calculator::Add::Output> Add(std::uint32_t a, std::uint32_t b) override {
        std::unique_lock<std::mutex> lock{m_mutex};
        if (++m_inside > 1) {
            ++m_overlaps;
        }
        m_changed.notify_all();
        m_changed.wait_for(lock, 5ms, [this] { return m_inside > 1; });
        --m_inside;
        return qm::com::MakeReadyFuture(Calculator::Add::Output{a + b});
    }

    int Overlaps() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_overlaps;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside{0};
    int m_overlaps{0};
};

// Calls of a single-threaded skeleton, from threads of this process and from another process at
// once, run one at a time, each answered with its own result.
TEST_F(CrossProcessConcurrencyTest, ASingleThreadedSkeletonTakesOneCallAtATime) {
    StartRuntime();
    OneAtATimeCalculator service{"S"};
    service.OfferService();
    auto peer = StartPeer();
    auto proxy = WaitAndConnect("S");
    ASSERT_TRUE(proxy);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (std::uint32_t caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&, caller] {
            for (std::uint32_t call = 0; call < 25; ++call) {
                if (proxy->Add(caller * 1000, call).get().dataElement1 != caller * 1000 + call) {
                    ++wrong;
                }
            }
        });
    }
    EXPECT_TRUE(peer->Command("call S 4 25", "ok call S 100/100", 60s)) << peer->Stdout();
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(service.Overlaps(), 0);
}

// How a caller waits for its reply: with get() a caller whose call is the only one waiting on the
// connection reads the reply itself, and hands over the others' replies it reads; with wait_for()
// it sleeps until another thread hands its reply over.
enum class Waiting { kGet, kWaitFor };

class CallersTest : public CrossProcessConcurrencyTest,
                    public ::testing::WithParamInterface<Waiting> {};

// Replies come back to the thread that made the call, each with its own result.
TEST_P(CallersTest, ManyCallersEachGetTheirOwnAnswer) {
    auto proxy = ConnectToAPeer();
    ASSERT_TRUE(proxy);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (std::uint32_t caller = 0; caller < 8; ++caller) {
        callers.emplace_back([&, caller] {
            for (std::uint32_t call = 0; call < 200; ++call) {
                auto result = proxy->Add(caller * 1000, call);
                if (GetParam() == Waiting::kWaitFor &&
                    result.wait_for(10s) != qm::com::FutureStatus::kReady) {
                    ++wrong;
                    continue;
                }
                if (result.get().dataElement1 != caller * 1000 + call) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, CallersTest, ::testing::Values(Waiting::kGet, Waiting::kWaitFor),
                         [](const auto& testInfo) {
                             return testInfo.param == Waiting::kGet ? "Get" : "WaitFor";
                         });

// The values of the field Level that a proxy's receive handler sees, and whether two of its calls
// overlapped.
class LevelsSeen {
  public:
    void Follow(CalculatorProxy& proxy) {
        proxy.Level.SetReceiveHandler([this, &proxy] {
            if (++m_inside > 1) {
                ++m_overlaps;
            }
            if (proxy.Level.Update()) {
                const auto latest = *proxy.Level.GetCachedSamples().front();
                std::lock_guard<std::mutex> lock{m_mutex};
                m_seen.push_back(latest);
                m_changed.notify_all();
            }
            --m_inside;
        });
        proxy.Level.Subscribe(px::com::Event_cache_update_policy::kLastN, 1);
    }

    // Once `last` has come: every value came after the smaller ones, none twice.
    void ExpectInOrderUpTo(std::uint32_t last) {
        std::unique_lock<std::mutex> lock{m_mutex};
        EXPECT_TRUE(
            m_changed.wait_for(lock, 20s, [&] { return !m_seen.empty() && m_seen.back() == last; }))
            << "the last value seen: " << (m_seen.empty() ? 0U : m_seen.back());
        EXPECT_TRUE(std::is_sorted(m_seen.begin(), m_seen.end()));
        EXPECT_EQ(std::adjacent_find(m_seen.begin(), m_seen.end()), m_seen.end())
            << "a value twice";
        EXPECT_EQ(m_overlaps.load(), 0);
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint32_t> m_seen;
    std::atomic<int> m_inside{0};
    std::atomic<int> m_overlaps{0};
};

// Values of a field arrive in the order they were set, one receive handler call at a time.
TEST_F(CrossProcessConcurrencyTest, NotificationsArriveInOrderWithoutOverlap) {
    auto proxy = ConnectToAPeer();
    ASSERT_TRUE(proxy);
    LevelsSeen levels;
    levels.Follow(*proxy);
    ASSERT_TRUE(m_peer->Command("levels 1 300", "ok levels 1 300"));
    levels.ExpectInOrderUpTo(300);
    proxy->Level.Unsubscribe();
}

// A peer that dies while calls are made ends every one of them: answered, or failed as not
// available, none left waiting.
TEST_F(CrossProcessConcurrencyTest, APeerThatDiesWhileCalledLeavesNoCallWaiting) {
    auto proxy = ConnectToAPeer();
    ASSERT_TRUE(proxy);
    std::atomic<int> hanging{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (std::uint32_t caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&] {
            for (;;) {
                qm::com::Future<Calculator::Add::Output> result;
                try {
                    result = proxy->Add(1, 2);
                } catch (const px::com::Service_not_available_exception&) {
                    return;
                }
                if (result.wait_for(10s) != qm::com::FutureStatus::kReady) {
                    ++hanging;
                    return;
                }
                try {
                    result.get();
                    ++answered;
                } catch (const px::com::Service_not_available_exception&) {
                    return;
                }
            }
        });
    }
    ASSERT_TRUE(tdia::test::WaitUntil([&] { return answered.load() > 100; }));
    m_peer->Signal(SIGKILL);
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(hanging.load(), 0);
}

// A caller blocked in get() on the only call of its connection, while the peer holds the call:
// the caller reads the connection itself meanwhile.
class HeldCallTest : public CrossProcessConcurrencyTest {
  protected:
    // Starts the call on a thread of its own; true once the peer holds it.
    bool StartHeldCall() {
        if (!m_peer->Command("block", "ok block")) {
            return false;
        }
        m_caller = std::thread{[this] {
            try {
                m_sum = m_proxy->Add(20, 22).get().dataElement1;
            } catch (const px::com::Service_not_available_exception&) {
                m_notAvailable = true;
            } catch (...) {
                m_otherFailure = true;
            }
        }};
        return m_peer->WaitForStderr("Add held", 10s);
    }
    void TearDown() override {
        if (m_caller.joinable()) {
            m_peer->Command("unblock", "ok unblock");
            m_caller.join();
        }
    }

    std::unique_ptr<CalculatorProxy> m_proxy;
    std::thread m_caller;
    std::optional<std::uint32_t> m_sum;
    std::atomic<bool> m_notAvailable{false};
    std::atomic<bool> m_otherFailure{false};
};

// Notifications that come while the caller reads reach their handler in the order they were sent,
// the reply that follows them reaches the caller, and those that come once it has reach their
// handler as well.
TEST_F(HeldCallTest, NotificationsThatComeWhileTheCallerReadsReachTheirHandlerInOrder) {
    m_proxy = ConnectToAPeer();
    ASSERT_TRUE(m_proxy);
    LevelsSeen levels;
    levels.Follow(*m_proxy);
    ASSERT_TRUE(tdia::test::WaitUntil([&] {
        return m_proxy->Level.GetSubscriptionState() == px::com::Subscription_state::kSubscribed;
    }));
    ASSERT_TRUE(StartHeldCall());
    ASSERT_TRUE(m_peer->Command("levels 1 200", "ok levels 1 200"));
    levels.ExpectInOrderUpTo(200);
    ASSERT_TRUE(m_peer->Command("unblock", "ok unblock"));
    m_caller.join();
    EXPECT_EQ(m_sum, std::optional<std::uint32_t>{42U});
    // With no caller reading any more, the connection is read as before.
    ASSERT_TRUE(m_peer->Command("levels 201 210", "ok levels 201 210"));
    levels.ExpectInOrderUpTo(210);
    m_proxy->Level.Unsubscribe();
}

// The peer dies, or this process's runtime stops, while the caller reads: the call fails as not
// available, as a call waiting any other way does, and the stop does not wait for the caller.
TEST_F(HeldCallTest, APeerThatDiesWhileTheCallerReadsFailsTheCall) {
    m_proxy = ConnectToAPeer();
    ASSERT_TRUE(m_proxy);
    ASSERT_TRUE(StartHeldCall());
    m_peer->Signal(SIGKILL);
    m_caller.join();
    EXPECT_TRUE(m_notAvailable.load());
    EXPECT_FALSE(m_sum.has_value());
    EXPECT_FALSE(m_otherFailure.load());
}

TEST_F(HeldCallTest, AStopWhileTheCallerReadsFailsTheCall) {
    m_proxy = ConnectToAPeer();
    ASSERT_TRUE(m_proxy);
    ASSERT_TRUE(StartHeldCall());
    m_runtime.reset();
    m_caller.join();
    EXPECT_TRUE(m_notAvailable.load());
    EXPECT_FALSE(m_sum.has_value());
    EXPECT_FALSE(m_otherFailure.load());
}

}  // namespace

// The Diagnostic Manager's core and its UDS request lifecycle on a clock the test moves: response
// pending at four fifths of P2, the end at P2*, busy while a request runs, S3 from the last
// answer, the security delay, the ECU's lock and an ECU reset of every conversation. The
// application's replies reach the test's own loop, which it runs by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app_link.hpp"
#include "config.hpp"
#include "core/app_calls.hpp"
#include "core/ecu.hpp"
#include "held_did.hpp"
#include "manual_clock.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/wait.hpp"
#include "uds/channel.hpp"
#include "uds/services.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using tdia::test::WaitUntil;

// P2 50 ms (response pending at 40 ms), P2* 5 s, S3 2 s; three wrong keys, then 10 s of delay.
const char* const kConfig = R"({
    "uds": {"p2_ms": 50, "p2_star_ms": 5000, "s3_ms": 2000,
            "security_access": {"service": "s", "instance": "1", "level": 3,
                                "max_attempts": 3, "delay_ms": 10000}},
    "data_identifiers": [
        {"did": "0x0102", "service": "tdia::test::HeldDid", "instance": "1", "read": 1,
         "cancel": 2, "output": [4]}
    ]
})";

// The Diagnostic Manager's loop, played by the test: what the application's replies post waits
// until the test runs it.
class PostedTasks {
  public:
    void Post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_tasks.push_back(std::move(task));
    }
    // Runs what has been posted until the condition holds; false when it does not within the
    // bound, which only a fault reaches.
    bool RunUntil(const std::function<bool()>& condition) {
        return WaitUntil([&] {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                tasks.swap(m_tasks);
            }
            for (auto& task : tasks) {
                task();
            }
            return condition();
        });
    }

  private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
};

// A front end that records what the core asks of it.
class RecordingFront final : public tdia::dm::Conversation::Front {
  public:
    void Interrupt() override {
        ++interrupts;
        conversation->End(true);
    }
    int interrupts{0};
    std::shared_ptr<tdia::dm::Conversation> conversation;
};

class DmCore : public ::testing::Test {
  protected:
    ~DmCore() override {
        m_channel.reset();
        m_app.Stop();
        m_poster->Close();
    }

    void Request(const Bytes& request) {
        m_channel->OnRequest(request.data(), request.size(), false);
    }

    px::com::runtime::Component_singleton m_runtime{false, ""};
    tdia::test::HeldDid m_held;
    tdia::test::ManualClock m_clock;
    PostedTasks m_posted;
    std::shared_ptr<tdia::dm::Poster> m_poster{std::make_shared<tdia::dm::Poster>(
        [this](std::function<void()> task) { m_posted.Post(std::move(task)); })};
    tdia::dm::AppLink m_app{m_poster};
    tdia::dm::Ecu m_ecu{tdia::dm::ParseConfig(kConfig), m_app, m_clock};
    tdia::dm::uds::Services m_services{m_ecu.Configuration()};
    std::vector<Bytes> m_sent;
    std::unique_ptr<tdia::dm::uds::Channel> m_channel{std::make_unique<tdia::dm::uds::Channel>(
        m_ecu, m_services, 0x0E00, "tester",
        [this](const Bytes& response) { m_sent.push_back(response); })};
};

TEST_F(DmCore, ResponsePendingAtFourFifthsOfP2ThenTheRequestEndsAtP2Star) {
    Request({0x22, 0x01, 0x02});
    ASSERT_TRUE(WaitUntil([&] { return m_held.Calls() == 1; }));
    m_clock.Advance(milliseconds{39});
    EXPECT_TRUE(m_sent.empty());
    m_clock.Advance(milliseconds{1});
    EXPECT_EQ(m_sent, (std::vector<Bytes>{{0x7F, 0x22, 0x78}}));
    m_clock.Advance(milliseconds{4959});
    EXPECT_EQ(m_sent.size(), 1U);
    m_clock.Advance(milliseconds{1});
    EXPECT_EQ(m_sent, (std::vector<Bytes>{{0x7F, 0x22, 0x78}, {0x7F, 0x22, 0x10}}));
    // The handler hears that the request has ended without it; its late answer is dropped.
    EXPECT_TRUE(WaitUntil([&] { return m_held.Cancels() == 1; }));
    m_held.Answer();
    Request({0x3E, 0x00});
    ASSERT_TRUE(m_posted.RunUntil([&] { return m_sent.size() == 3; }));
    EXPECT_EQ(m_sent.back(), (Bytes{0x7E, 0x00}));
    m_clock.Advance(milliseconds{10000});
    EXPECT_EQ(m_sent.size(), 3U);
}

TEST_F(DmCore, BusyWhileARequestRunsButSuppressedTesterPresentIsNotAnswered) {
    Request({0x22, 0x01, 0x02});
    ASSERT_TRUE(WaitUntil([&] { return m_held.Calls() == 1; }));
    Request({0x3E, 0x00});
    Request({0x3E, 0x80});
    Request({0x10, 0x03});
    EXPECT_EQ(m_sent, (std::vector<Bytes>{{0x7F, 0x3E, 0x21}, {0x7F, 0x10, 0x21}}));
    m_held.Answer();
    ASSERT_TRUE(m_posted.RunUntil([&] { return m_sent.size() == 3; }));
    EXPECT_EQ(m_sent.back(), (Bytes{0x62, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04}));
    // Nothing was left of the request: no response pending, no end at P2*.
    m_clock.Advance(milliseconds{10000});
    EXPECT_EQ(m_sent.size(), 3U);
}

TEST_F(DmCore, S3RunsFromTheLastAnswerBackToTheDefaultSession) {
    auto& conversation = m_channel->TheConversation();
    Request({0x10, 0x03});
    EXPECT_EQ(m_sent, (std::vector<Bytes>{{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4}}));
    m_clock.Advance(milliseconds{1999});
    EXPECT_EQ(conversation.Session(), 3);
    Request({0x3E, 0x80});
    m_clock.Advance(milliseconds{1999});
    EXPECT_EQ(conversation.Session(), 3);
    // A request that waits past S3 keeps the session; S3 starts again at its answer.
    Request({0x22, 0x01, 0x02});
    ASSERT_TRUE(WaitUntil([&] { return m_held.Calls() == 1; }));
    m_clock.Advance(milliseconds{3000});
    EXPECT_EQ(conversation.Session(), 3);
    m_held.Answer();
    ASSERT_TRUE(m_posted.RunUntil([&] { return m_sent.size() == 3; }));
    m_clock.Advance(milliseconds{1999});
    EXPECT_EQ(conversation.Session(), 3);
    m_clock.Advance(milliseconds{1});
    EXPECT_EQ(conversation.Session(), 1);
}

TEST_F(DmCore, SecurityDelayAfterTheLastAttemptAndAResetStartsItAgain) {
    auto& attempts = m_ecu.Security();
    EXPECT_FALSE(attempts.Failed());
    EXPECT_FALSE(attempts.Failed());
    EXPECT_FALSE(attempts.Delayed());
    EXPECT_TRUE(attempts.Failed());
    EXPECT_TRUE(attempts.Delayed());
    m_clock.Advance(milliseconds{6000});
    // A reset gives no new attempts: the delay runs again in full, the count stays.
    m_ecu.Reset(1);
    m_clock.Advance(milliseconds{9999});
    EXPECT_TRUE(attempts.Delayed());
    EXPECT_EQ(attempts.Failures(), 3U);
    m_clock.Advance(milliseconds{1});
    EXPECT_FALSE(attempts.Delayed());
    EXPECT_EQ(attempts.Failures(), 0U);
    // Seen by a conversation: the delay refuses a seed before the application is asked.
    Request({0x10, 0x03});
    EXPECT_FALSE(attempts.Failed());
    EXPECT_FALSE(attempts.Failed());
    EXPECT_TRUE(attempts.Failed());
    Request({0x27, 0x03});
    EXPECT_EQ(m_sent.back(), (Bytes{0x7F, 0x27, 0x37}));
}

TEST_F(DmCore, OneConversationHoldsTheLockUntilItGivesItBackExpiresOrEnds) {
    RecordingFront front;
    auto other = m_ecu.Open(front, 0x0E01, "other");
    auto& mine = m_channel->TheConversation();
    EXPECT_TRUE(m_ecu.MayChange(mine));
    EXPECT_TRUE(m_ecu.TakeLock(*other, milliseconds{1000}));
    EXPECT_FALSE(m_ecu.TakeLock(mine, milliseconds{1000}));
    EXPECT_FALSE(m_ecu.MayChange(mine));
    EXPECT_TRUE(m_ecu.MayChange(*other));
    // Taken again, the lock runs from then.
    m_clock.Advance(milliseconds{800});
    EXPECT_TRUE(m_ecu.TakeLock(*other, milliseconds{1000}));
    m_clock.Advance(milliseconds{999});
    EXPECT_FALSE(m_ecu.MayChange(mine));
    m_clock.Advance(milliseconds{1});
    EXPECT_TRUE(m_ecu.MayChange(mine));

    EXPECT_TRUE(m_ecu.TakeLock(mine, milliseconds{1000}));
    m_ecu.ReleaseLock(*other);  // not the holder: nothing changes
    EXPECT_FALSE(m_ecu.MayChange(*other));
    m_ecu.ReleaseLock(mine);
    EXPECT_TRUE(m_ecu.MayChange(*other));

    EXPECT_TRUE(m_ecu.TakeLock(*other, milliseconds{1000}));
    other->Close();
    EXPECT_EQ(m_ecu.LockHolder(), nullptr);
    EXPECT_TRUE(m_ecu.TakeLock(mine, milliseconds{1000}));
}

TEST_F(DmCore, AnEcuResetRestartsEveryConversation) {
    RecordingFront front;
    front.conversation = m_ecu.Open(front, 0x0E01, "other");
    auto& other = *front.conversation;
    other.EnterSession(3);
    other.Begin();
    Request({0x10, 0x03});
    Request({0x22, 0x01, 0x02});
    ASSERT_TRUE(WaitUntil([&] { return m_held.Calls() == 1; }));
    m_ecu.Reset(1);
    // The running requests end: the UDS channel answers conditions not correct.
    EXPECT_EQ(front.interrupts, 1);
    EXPECT_FALSE(other.Running());
    EXPECT_EQ(other.Session(), 1);
    EXPECT_EQ(m_sent.back(), (Bytes{0x7F, 0x22, 0x22}));
    EXPECT_EQ(m_channel->TheConversation().Session(), 1);
    EXPECT_TRUE(WaitUntil([&] { return m_held.Cancels() == 1; }));
}

// The application's reply codes: 2 carries the handler's negative response code, 0x80 is a
// handler that failed, 0xFF an instance that is not offered.
TEST(DmFailureCode, ReplyToNegativeResponseCode) {
    const struct {
        std::uint8_t code;
        Bytes payload;
        std::uint8_t nrc;
    } cases[] = {
        {0x02, {0x31}, 0x31}, {0x02, {0x22}, 0x22},       {0x02, {0x00}, 0x10},
        {0x02, {}, 0x22},     {0x02, {0x31, 0x00}, 0x22}, {0x80, {}, 0x10},
        {0xFF, {}, 0x22},     {0x01, {0x31}, 0x22},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tdia::dm::FailureCode(c.code, c.payload), c.nrc)
            << static_cast<int>(c.code) << " " << testing::PrintToString(c.payload);
    }
}

}  // namespace

// The communication-alive flag sender while its handlers run at the same time as each other and
// as its destruction: a stop is never held up by a silent state manager and never ends the
// process, and a state manager that appears while conversations change ends up told the truth.
#include <atomic>
#include <thread>

#include "sm_flag_sender_support.hpp"
#include "support/bounded.hpp"
#include "support/wait.hpp"

namespace {

using tdia::test::CallFailed;
using tdia::test::ComAlive;
using tdia::test::FinishesOrAbort;
using tdia::test::kRequested;
using tdia::test::kSendingActive;
using tdia::test::SenderTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const std::string kCutShort = "cut short: the sender is being destroyed";

// The fatal and error lines of the sender.
std::vector<tdia::test::LogLine> Failures(const std::vector<tdia::test::LogLine>& lines) {
    std::vector<tdia::test::LogLine> failures;
    for (const auto& line : lines) {
        if (line.level == ara::log::LogLevel::kFatal || line.level == ara::log::LogLevel::kError) {
            failures.push_back(line);
        }
    }
    return failures;
}

// How many calls the sender has announced.
class SentCallsTest : public SenderTest {
  protected:
    std::size_t Sent() const {
        return tdia::test::CountLine(m_log, kSendingActive) +
               tdia::test::CountLine(m_log, tdia::test::kSendingInactive);
    }
};

TEST_F(SenderTest, ConcurrentDestructionCutsShortAWaitForASilentStateManager) {
    AddConversation("1");
    Start();
    OfferStateManager();
    StateManager().AnswerWith(ComAlive::Answer::kHold);
    Step([&] { Conversation("1").SetActive(true); }, kSendingActive);
    ASSERT_TRUE(tdia::test::WaitUntil([&] { return StateManager().HeldCalls() == 1; }));

    FinishesOrAbort([&] { m_sender.reset(); }, "the destruction");
    EXPECT_THAT(Failures(Lines()), ElementsAre(CallFailed("RequestComAlive", kCutShort)));
    // Nothing is sent on the way out.
    EXPECT_THAT(StateManager().Calls(), ElementsAre(ComAlive::Release(), ComAlive::Request()));
}

// Conversations keep starting and ending while the sender goes: no status change during the
// teardown may meet a missing proxy and end the process, and nothing is sent once it is gone.
TEST_F(SentCallsTest, ConcurrentStatusChangesWhileTheSenderIsDestroyed) {
    for (const char* name : {"1", "2"}) {
        AddConversation(name);
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        m_sender.reset();
        Start();
        if (round == 0) {
            OfferStateManager();
        }
        const auto requests = tdia::test::CountLine(m_log, kRequested);
        std::atomic<bool> stop{false};
        std::vector<std::thread> switchers;
        for (const char* name : {"1", "2"}) {
            switchers.emplace_back([&, name] {
                for (int n = 0; !stop; ++n) {
                    Conversation(name).SetActive(n % 2 == 0);
                }
            });
        }
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, kRequested, requests + 1));
        FinishesOrAbort([&] { m_sender.reset(); }, "the destruction");
        const auto lines = Lines(true).size();
        stop = true;
        for (auto& switcher : switchers) {
            switcher.join();
        }
        for (const char* name : {"1", "2"}) {
            Conversation(name).SetActive(false);
        }
        // Every call the state manager gets was announced before the destruction returned; a
        // call still on its way then arrives a little later.
        EXPECT_TRUE(tdia::test::WaitUntil([&] { return StateManager().Calls().size() == Sent(); }))
            << StateManager().Calls().size() << " calls, " << Sent() << " sent";
        EXPECT_EQ(Lines(true).size(), lines) << "the sender wrote after its destruction";
    }
}

// The state manager appears while conversations keep changing: whichever status the sender saw
// last is what the state manager was told last.
TEST_F(SenderTest, ConcurrentAppearanceOfTheStateManagerWhileConversationsChange) {
    for (const bool endActive : {true, false}) {
        SCOPED_TRACE(endActive ? "ends active" : "ends inactive");
        m_sender.reset();
        m_stateManager.reset();
        m_stateManager = std::make_unique<ComAlive>(false, ComAlive::kInstance, &m_process);
        m_conversations.clear();
        AddConversation("1");
        AddConversation("2");
        Start();
        const auto failed =
            tdia::test::CountLine(m_log, CallFailed("RequestComAlive", tdia::test::kNoInstance));

        std::atomic<bool> stop{false};
        std::thread switcher{[&] {
            for (int n = 0; !stop; ++n) {
                Conversation(n % 4 < 2 ? "1" : "2").SetActive(n % 2 == 0);
            }
        }};
        // Some requests have failed for want of a state manager by now.
        ASSERT_TRUE(tdia::test::WaitForLine(
            m_log, CallFailed("RequestComAlive", tdia::test::kNoInstance), failed + 1));
        StateManager().Offer();
        ASSERT_TRUE(tdia::test::WaitUntil([&] { return StateManager().Calls().size() >= 4; }));
        stop = true;
        switcher.join();
        Conversation("1").SetActive(false);
        Conversation("2").SetActive(endActive);

        const auto last = endActive ? ComAlive::Request() : ComAlive::Release();
        EXPECT_TRUE(tdia::test::WaitUntil([&] {
            const auto calls = StateManager().Calls();
            return calls.back() == last;
        })) << "the state manager was told another status last";
        EXPECT_THAT(Lines(), Not(Contains(::testing::Field(&tdia::test::LogLine::level,
                                                           ara::log::LogLevel::kFatal))));
    }
}

}  // namespace

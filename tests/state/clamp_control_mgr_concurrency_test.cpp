// The clamp-control manager when threads run at once: its destruction while a notification waits
// for a Cancel answer or while switches keep arriving, and a conversation that fails the Cancel
// on a thread of its own, whose failure reaches the manager's handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "clamp_control_fixture.hpp"
#include "support/wait.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace tdia::test::clamp_control;

// A conversation, first in the list, that can no longer be cancelled after it once was.
struct BrokenCase {
    const char* name;
    void (*breakIt)(DiagnosticConversation&);
    const char* failure;
};

void PrintTo(const BrokenCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class BrokenConversationTest : public ClampControlMgrTest,
                               public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenConversationTest, TheFailureLeavesTheHandlerAndEveryLaterSwitchOnRepeatsIt) {
    const auto [first, second] = AddTwoConversations();
    auto manager = Start();
    Deliver({{kTerminal15Off}, {kTerminal15On}});
    ASSERT_EQ(second->Cancels(), 1U);

    GetParam().breakIt(*first);
    m_log.Clear();
    // The element after the failed switch-on is not looked at, and the state stays off: the
    // next switch-on tries again, and fails again.
    Deliver({{kTerminal15Off}, {kTerminal15On, Clamp(2U, true)}, {kTerminal15On}});
    EXPECT_THAT(Lines(), ElementsAre(kNotMet, kCancel, kCancel));
    EXPECT_THAT(HandlerFailures(m_log), ElementsAre(GetParam().failure, GetParam().failure));
    EXPECT_EQ(second->Cancels(), 1U) << "a conversation after the failed one was cancelled";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BrokenConversationTest,
    ::testing::Values(BrokenCase{"Withdrawn", [](DiagnosticConversation& peer) { peer.Withdraw(); },
                                 "the service instance is not offered"},
                      BrokenCase{"AnswersWithAFailure",
                                 [](DiagnosticConversation& peer) {
                                     peer.AnswerWith(DiagnosticConversation::Answer::kFailure);
                                 },
                                 "the call failed with reply code 128"}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(ClampControlMgrTest, ConcurrentDestructionGivesUpTheWaitForAnUnansweredCancel) {
    auto& conversation = AddConversation("1");
    conversation.AnswerWith(DiagnosticConversation::Answer::kAfterGate);
    auto manager = Start();
    Deliver({{kTerminal15Off}});
    m_clamps.SetClamps({kTerminal15On});
    ASSERT_TRUE(conversation.WaitForCancels(1));
    m_log.Clear();

    // The notification still waits for the answer while the manager goes.
    manager.reset();
    EXPECT_THAT(m_journal.Entries(), ElementsAre("1 cancel"))
        << "the destruction waited for the conversation's answer";
    EXPECT_THAT(ManagerLines(m_log), IsEmpty());
    EXPECT_THAT(tdia::test::TypedLinesOf(m_log, "ClampControlProxy"),
                ElementsAre(tdia::test::VerboseLine({"ClampControlProxy", ": DESTRUCTOR"})));
    EXPECT_THAT(HandlerFailures(m_log), IsEmpty());

    // The late answer reaches nobody.
    conversation.AnswerGate().Open();
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return m_journal.Entries().size() == 2; }));
}

TEST_F(ClampControlMgrTest, ConcurrentSwitchesWhileTheManagerIsDestroyedEndWithIt) {
    auto& conversation = AddConversation("1");
    auto manager = Start();
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<int> sent{0};
    std::thread switcher{[&] {
        for (int round = 0; round < 100000 && !stop; ++round) {
            m_clamps.SetClamps({round % 2 == 0 ? kTerminal15Off : kTerminal15On});
            ++sent;
        }
        finished = true;
    }};
    EXPECT_TRUE(conversation.WaitForCancels(3));
    manager.reset();
    const auto cancels = conversation.Cancels();
    // Switching goes on for a while with nobody following it.
    const int sentAtDestruction = sent;
    EXPECT_TRUE(tdia::test::WaitUntil([&] { return sent > sentAtDestruction + 100 || finished; }));
    stop = true;
    switcher.join();
    EXPECT_EQ(conversation.Cancels(), cancels) << "a Cancel came after the manager had gone";
    EXPECT_THAT(HandlerFailures(m_log), IsEmpty());
}

}  // namespace

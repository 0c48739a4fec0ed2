// The clamp-control manager against a real clamp-control service and real diagnostic
// conversations in a peer process: when terminal 15 switched on again cancels the conversations,
// in which order, what a failed cancellation leaves behind, the manager's lines, and its
// destruction while a notification is being handled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "clamp_control_fixture.hpp"
#include "clamp_records.hpp"
#include "px/com/runtime/component_singleton.h"
#include "state/clamp_control_mgr.hpp"
#include "support/found_lists.hpp"
#include "support/gate.hpp"
#include "support/log_lines.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace tdia::test::clamp_control;

// Notifications of the clamp-control service, each handled in turn, against one conversation
// that answers at once.
struct SwitchCase {
    // Becomes the instance's test name through the generator lambda, and it is all that PrintTo
    // shows.
    const char* name;
    // Each inner list is one notification, delivered in turn; the elements of one notification are
    // handled in list order.
    std::vector<Clamps> notifications;
    // Every line the manager writes across all the notifications, in order, as Lines() gives them.
    std::vector<LogLine> lines;
    // How many Cancel calls the one conversation must have received by the end.
    std::size_t cancels;
};

// GoogleTest finds this overload by argument-dependent lookup, so failure messages show the case's
// name instead of a byte dump of the struct.
void PrintTo(const SwitchCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class SwitchTest : public ClampControlMgrTest, public ::testing::WithParamInterface<SwitchCase> {};

// For OnOffOnCancelsOnTheThird, the first switch-on and the switch-off each write kNotMet. Only
// the switch-on after the switch-off writes kFound and then kCancel, which gives one Cancel.
TEST_P(SwitchTest, OnlyASwitchOnAfterASwitchOffCancels) {
    auto& conversation = AddConversation("1");
    auto manager = Start();
    Deliver(GetParam().notifications);
    EXPECT_THAT(Lines(), ElementsAreArray(GetParam().lines));
    EXPECT_EQ(conversation.Cancels(), GetParam().cancels);
}

// In TheConversationsAreLookedForOnce, the second switch-on writes kCancel without another kFound,
// so the conversations found the first time are cancelled again and the count reaches 2. In
// IncompleteElementsChangeNothing, the four elements of one notification write one line each in
// element order, and the later switch-on still cancels, so none of them undid the switch-off.
INSTANTIATE_TEST_SUITE_P(
    Notifications, SwitchTest,
    ::testing::Values(
        SwitchCase{"OnOffOnCancelsOnTheThird",
                   {{kTerminal15On}, {kTerminal15Off}, {kTerminal15On}},
                   {kNotMet, kNotMet, kFound, kCancel},
                   1},
        SwitchCase{"OffOffOn",
                   {{kTerminal15Off}, {kTerminal15Off}, {kTerminal15On}},
                   {kNotMet, kNotMet, kFound, kCancel},
                   1},
        SwitchCase{"OffThenOnInOneNotification",
                   {{kTerminal15Off, kTerminal15On}},
                   {kNotMet, kFound, kCancel},
                   1},
        SwitchCase{"TheFirstSwitchOnNeverCancels",
                   {{kTerminal15On}, {kTerminal15On}},
                   {kNotMet, kNotMet},
                   0},
        SwitchCase{"TheConversationsAreLookedForOnce",
                   {{kTerminal15Off}, {kTerminal15On}, {kTerminal15Off}, {kTerminal15On}},
                   {kNotMet, kFound, kCancel, kNotMet, kCancel},
                   2},
        SwitchCase{"AnotherClampChangesNothing",
                   {{kTerminal15Off}, {Clamp(2U, true)}, {kTerminal15On}},
                   {kNotMet, kNoData, kFound, kCancel},
                   1},
        SwitchCase{"IncompleteElementsChangeNothing",
                   {{kTerminal15Off},
                    {Clamp(std::nullopt, true), Clamp(1U, std::nullopt), Clamp(2U, std::nullopt),
                     Clamp(std::nullopt, std::nullopt)},
                    {kTerminal15On}},
                   {kNotMet, kNoData, kNoCorrectValue, kNoData, kNoData, kFound, kCancel},
                   1},
        SwitchCase{"AnEmptyNotificationChangesNothing",
                   {{kTerminal15Off}, {}, {kTerminal15On}},
                   {kNotMet, kNotAvailable, kFound, kCancel},
                   1}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(ClampControlMgrTest, WithoutAnyConversationTheSwitchOnIsDoneAndTheNextOneSearchesAgain) {
    auto manager = Start();
    // The second switch-on finds the state on: the first one was taken as done.
    Deliver({{kTerminal15Off}, {kTerminal15On}, {kTerminal15On}});
    EXPECT_THAT(Lines(), ElementsAre(kNotMet, kSearchFailed, kNotMet));

    // With a conversation now present, a fresh switch-off and switch-on search again and find it,
    // so this pair writes kFound before kCancel.
    auto& conversation = AddConversation("1");
    // Only the second round's lines are compared below.
    m_log.Clear();
    Deliver({{kTerminal15Off}, {kTerminal15On}});
    EXPECT_THAT(Lines(), ElementsAre(kNotMet, kFound, kCancel));
    EXPECT_EQ(conversation.Cancels(), 1U);
}

TEST_F(ClampControlMgrTest, ConversationsAreCancelledInListOrderEachAfterThePreviousAnswer) {
    const auto [first, second] = AddTwoConversations();
    // Only the first conversation holds its answer; the second one answers at once.
    first->AnswerWith(DiagnosticConversation::Answer::kAfterGate);
    auto manager = Start();
    Deliver({{kTerminal15Off}});
    m_log.Clear();

    // The switch-on goes straight to the service instead of through Deliver, so the test can watch
    // the Cancel calls while the first one is still held.
    m_clamps.SetClamps({kTerminal15On});
    ASSERT_TRUE(first->WaitForCancels(1));
    // The wait for the second Cancel must still be running while the first conversation's gate is
    // closed. It may finish only once the gate opens and the first answer has been sent.
    EXPECT_TRUE(tdia::test::StillRunningUntilOpened(
        [&, second = second] { EXPECT_TRUE(second->WaitForCancels(1)); }, first->AnswerGate()))
        << "the second conversation was cancelled before the first one answered";
    Deliver({});
    const auto one = first->Instance();
    const auto two = second->Instance();
    // Each conversation's cancel is followed by its own answer before the next one is cancelled,
    // in the order AddTwoConversations gave them.
    EXPECT_THAT(m_journal.Entries(),
                ElementsAre(one + " cancel", one + " answer", two + " cancel", two + " answer"));
    // One kFound and one kCancel per conversation, with both kFound lines before either kCancel.
    EXPECT_THAT(Lines(), ElementsAre(kFound, kFound, kCancel, kCancel));
}

TEST_F(ClampControlMgrTest, ALossOfTheClampServiceOnlyLogsAndKeepsTheState) {
    auto& conversation = AddConversation("1");
    auto manager = Start();
    Deliver({{kTerminal15Off}});
    m_log.Clear();

    // Withdrawing the clamp-control service only writes kNotAvailable, as the lines below show.
    m_clamps.Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kNotAvailable));
    m_clamps.Offer();
    // The value in force, empty, arrives again with the new subscription.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kNotAvailable, 2));
    // This switch-on still writes kFound and kCancel, so the switch-off delivered before the loss
    // was kept through the withdrawal and the new offer.
    Deliver({{kTerminal15On}});
    EXPECT_THAT(Lines(), ElementsAre(kNotAvailable, kNotAvailable, kFound, kCancel));
    EXPECT_EQ(conversation.Cancels(), 1U);
}

}  // namespace

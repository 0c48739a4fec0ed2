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

#include "clamp_control_peers.hpp"
#include "px/com/runtime/component_singleton.h"
#include "state/clamp_control_mgr.hpp"
#include "support/found_lists.hpp"
#include "support/gate.hpp"
#include "support/typed_log_lines.hpp"

namespace {

using tavri::diag::ClampControlMgr;
using tdia::test::Clamp;
using tdia::test::Clamps;
using tdia::test::ConversationPeer;
using tdia::test::InfoLine;
using tdia::test::kTerminal15Off;
using tdia::test::kTerminal15On;
using tdia::test::LogLine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const std::string kHandler = "CCM::ClampControlClampsUpdated: ";
const std::string kFoundText = "DiagnosticConversationProxy: ";

LogLine Handler(const char* text) {
    return InfoLine({kHandler + text});
}
const LogLine kNotAvailable = Handler("not available!");
const LogLine kNoData = Handler("no Clamp15 data available");
const LogLine kNoCorrectValue = Handler("no Clamp15 correct value available");
const LogLine kNotMet = Handler("Clamp15 transition condition not met");
const LogLine kSearchFailed = Handler("GetDiagnosticConversations failed");
const LogLine kCancel = Handler("m_proxies_PM[i]->Cancel().get()");
const LogLine kFound = InfoLine({kFoundText + "Subscribing to DiagnosticConversation instance!"});

// The manager's own lines, in order.
std::vector<LogLine> ManagerLines(const ara::log::LogCapture& log) {
    std::vector<LogLine> lines;
    for (const auto& message : log.Messages()) {
        if (message.context == ara::log::kDefaultContextId &&
            (tdia::test::StartsWith(message, kHandler) ||
             tdia::test::StartsWith(message, kFoundText))) {
            lines.push_back(LogLine{message.level, message.arguments});
        }
    }
    return lines;
}

// The exceptions that left a receive handler into the communication runtime, in order.
std::vector<std::string> HandlerFailures(const ara::log::LogCapture& log) {
    std::vector<std::string> failures;
    for (const auto& message : log.Messages()) {
        if (message.context != "PXCM") {
            continue;
        }
        const auto record = nlohmann::json::parse(message.Text(), nullptr, false);
        if (record.is_object() && record.value("event", "") == "handler failed") {
            failures.push_back(record.value("exception", ""));
        }
    }
    return failures;
}

// The diagnostic-conversation instances in the order a search lists them.
std::vector<std::string> ListedConversations() {
    return tdia::test::InstanceNames(
        px::dm::diagnosticconversation::proxy::DiagnosticConversationProxy::FindService(
            qm::com::runtime::Instance_id{"*"}));
}

class ClampControlMgrTest : public ::testing::Test {
  protected:
    ClampControlMgrTest() { m_clamps.Offer(); }

    // A manager that has handled the clamp-control service's first (empty) value; the log
    // starts afresh after it.
    std::unique_ptr<ClampControlMgr> Start() {
        auto manager = std::make_unique<ClampControlMgr>();
        EXPECT_TRUE(tdia::test::WaitForLine(m_log, kNotAvailable));
        m_log.Clear();
        return manager;
    }

    // An offered conversation instance.
    ConversationPeer& AddConversation(const std::string& instance) {
        m_conversations.push_back(
            std::make_unique<ConversationPeer>(m_process, instance, m_journal));
        m_conversations.back()->Offer();
        return *m_conversations.back();
    }

    // The two conversations "1" and "2", the one a search lists first in front.
    std::pair<ConversationPeer*, ConversationPeer*> AddTwoConversations() {
        auto* one = &AddConversation("1");
        auto* two = &AddConversation("2");
        const auto listed = ListedConversations();
        EXPECT_THAT(listed, ::testing::UnorderedElementsAre("1", "2"));
        return listed.front() == "1" ? std::make_pair(one, two) : std::make_pair(two, one);
    }

    // Sends the notifications in turn and waits until the manager has handled every one: an
    // empty notification sent after them has been logged.
    void Deliver(const std::vector<Clamps>& notifications) {
        auto expected = tdia::test::CountLine(m_log, kNotAvailable) + 1;
        for (const auto& clamps : notifications) {
            expected += clamps.empty() ? 1U : 0U;
            m_clamps.SetClamps(clamps);
        }
        m_clamps.SetClamps({});
        ASSERT_TRUE(tdia::test::WaitForLine(m_log, kNotAvailable, expected));
    }

    // The manager's lines since the log was cleared, without the closing empty notification's.
    std::vector<LogLine> Lines() const {
        auto lines = ManagerLines(m_log);
        EXPECT_FALSE(lines.empty());
        if (!lines.empty()) {
            lines.pop_back();
        }
        return lines;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    px::com::runtime::Peer_process m_process;
    tdia::test::Journal m_journal;
    tdia::test::ClampControlPeer m_clamps{m_process};
    std::vector<std::unique_ptr<ConversationPeer>> m_conversations;
};

// Notifications of the clamp-control service, each handled in turn, against one conversation
// that answers at once.
struct SwitchCase {
    const char* name;
    std::vector<Clamps> notifications;
    std::vector<LogLine> lines;
    std::size_t cancels;
};

void PrintTo(const SwitchCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class SwitchTest : public ClampControlMgrTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, OnlyASwitchOnAfterASwitchOffCancels) {
    auto& conversation = AddConversation("1");
    auto manager = Start();
    Deliver(GetParam().notifications);
    EXPECT_THAT(Lines(), ElementsAreArray(GetParam().lines));
    EXPECT_EQ(conversation.Cancels(), GetParam().cancels);
}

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

    auto& conversation = AddConversation("1");
    m_log.Clear();
    Deliver({{kTerminal15Off}, {kTerminal15On}});
    EXPECT_THAT(Lines(), ElementsAre(kNotMet, kFound, kCancel));
    EXPECT_EQ(conversation.Cancels(), 1U);
}

TEST_F(ClampControlMgrTest, ConversationsAreCancelledInListOrderEachAfterThePreviousAnswer) {
    const auto [first, second] = AddTwoConversations();
    first->AnswerWith(ConversationPeer::Answer::kAfterGate);
    auto manager = Start();
    Deliver({{kTerminal15Off}});
    m_log.Clear();

    m_clamps.SetClamps({kTerminal15On});
    ASSERT_TRUE(first->WaitForCancels(1));
    EXPECT_TRUE(tdia::test::StillRunningUntilOpened(
        [&, second = second] { EXPECT_TRUE(second->WaitForCancels(1)); }, first->AnswerGate()))
        << "the second conversation was cancelled before the first one answered";
    Deliver({});
    const auto one = first->Instance();
    const auto two = second->Instance();
    EXPECT_THAT(m_journal.Entries(),
                ElementsAre(one + " cancel", one + " answer", two + " cancel", two + " answer"));
    EXPECT_THAT(Lines(), ElementsAre(kFound, kFound, kCancel, kCancel));
}

TEST_F(ClampControlMgrTest, ALossOfTheClampServiceOnlyLogsAndKeepsTheState) {
    auto& conversation = AddConversation("1");
    auto manager = Start();
    Deliver({{kTerminal15Off}});
    m_log.Clear();

    m_clamps.Withdraw();
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kNotAvailable));
    m_clamps.Offer();
    // The value in force, empty, arrives again with the new subscription.
    ASSERT_TRUE(tdia::test::WaitForLine(m_log, kNotAvailable, 2));
    Deliver({{kTerminal15On}});
    EXPECT_THAT(Lines(), ElementsAre(kNotAvailable, kNotAvailable, kFound, kCancel));
    EXPECT_EQ(conversation.Cancels(), 1U);
}

// A conversation, first in the list, that can no longer be cancelled after it once was.
struct BrokenCase {
    const char* name;
    void (*breakIt)(ConversationPeer&);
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
    ::testing::Values(BrokenCase{"Withdrawn", [](ConversationPeer& peer) { peer.Withdraw(); },
                                 "the service instance is not offered"},
                      BrokenCase{"AnswersWithAFailure",
                                 [](ConversationPeer& peer) {
                                     peer.AnswerWith(ConversationPeer::Answer::kFailure);
                                 },
                                 "the call failed with reply code 128"}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

TEST_F(ClampControlMgrTest, ConcurrentDestructionGivesUpTheWaitForAnUnansweredCancel) {
    auto& conversation = AddConversation("1");
    conversation.AnswerWith(ConversationPeer::Answer::kAfterGate);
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

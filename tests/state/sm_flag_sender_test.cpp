// The communication-alive flag sender against a real state manager and real diagnostic
// conversations in a peer process: when it requests and releases, what a silent, failing or
// absent state manager leads to, and the release failures that end the process.
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include "sm_flag_sender_support.hpp"
#include "support/wait.hpp"

namespace {

using tdia::test::CallFailed;
using tdia::test::CallTimeout;
using tdia::test::ComAlive;
using tdia::test::ComAliveCall;
using tdia::test::kNoInstance;
using tdia::test::kNoNeed;
using tdia::test::kRefused;
using tdia::test::kReleased;
using tdia::test::kRequested;
using tdia::test::kSenderBuilt;
using tdia::test::kSendingActive;
using tdia::test::kSendingInactive;
using tdia::test::LogLine;
using tdia::test::SenderTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The calls as the state manager records them, in the order it receives them; each test below
// compares its whole sequence of calls with these.
const ComAliveCall kRequest = ComAlive::Request();
const ComAliveCall kRelease = ComAlive::Release();

// Trace: Start with no conversation decides once, not needed; the appearance brings a release; the
// new conversation brings two not-needed decisions (the list, then its status); then a request and
// a release; a second appearance brings one more release, though a release was the last thing
// sent, giving four calls in all.
TEST_F(SenderTest, EveryAppearanceOfTheStateManagerIsReleasedWhateverWasSentBefore) {
    Start();
    OfferStateManager();
    AddConversation("1");
    SetActive("1", true, kRequested);
    SetActive("1", false, kReleased);

    // Released already, and released again when it comes back.
    StateManager().Withdraw();
    // Withdrawing writes no sender line, so the only line waited for is the release that greets
    // the returning state manager.
    Step([&] { StateManager().Offer(); }, kReleased);
    EXPECT_THAT(StateManager().Calls(), ElementsAre(kRelease, kRequest, kRelease, kRelease));
    EXPECT_THAT(Lines(true), ElementsAre(kSenderBuilt, kNoNeed, kSendingInactive, kReleased,
                                         kNoNeed, kNoNeed, kSendingActive, kRequested,
                                         kSendingInactive, kReleased, kSendingInactive, kReleased));
}

// Trace: the first active conversation brings a request; a second one, or one of two ending,
// changes nothing; only the last one ending brings a release.
TEST_F(SenderTest, RequestedWhileAnyConversationIsActiveAndReleasedWhenNoneIs) {
    AddConversation("1");
    AddConversation("2");
    Start();
    OfferStateManager();

    SetActive("1", true, kRequested);
    SetActive("2", true, kNoNeed);
    SetActive("1", false, kNoNeed);
    SetActive("2", false, kReleased);
    SetActive("2", true, kRequested);
    // A conversation that goes away has ended.
    Step([&] { Conversation("2").Withdraw(); }, kReleased);

    // The first release is the one that greets the state manager; each later request and release
    // matches a change in whether any conversation is active.
    EXPECT_THAT(StateManager().Calls(),
                ElementsAre(kRelease, kRequest, kRelease, kRequest, kRelease));
    EXPECT_THAT(Lines(), ElementsAre(kSenderBuilt, kSendingInactive, kReleased, kSendingActive,
                                     kRequested, kSendingInactive, kReleased, kSendingActive,
                                     kRequested, kSendingInactive, kReleased));
}

// A refused request is not counted as sent: with conversation 1 still active, conversation 2
// becoming active sends a second request instead of deciding there is no need.
TEST_F(SenderTest, AFailedRequestIsLoggedAndTheNextActiveStatusRequestsAgain) {
    AddConversation("1");
    AddConversation("2");
    Start();
    OfferStateManager();

    StateManager().AnswerWith(ComAlive::Answer::kFailure);
    SetActive("1", true, CallFailed("RequestComAlive", kRefused));
    StateManager().AnswerWith(ComAlive::Answer::kAtOnce);
    SetActive("2", true, kRequested);

    EXPECT_THAT(StateManager().Calls(), ElementsAre(kRelease, kRequest, kRequest));
    EXPECT_THAT(Lines(),
                ElementsAre(kSenderBuilt, kSendingInactive, kReleased, kSendingActive,
                            CallFailed("RequestComAlive", kRefused), kSendingActive, kRequested));
}

// The held request is answered after one timeout warning, so it completes with no second warning
// and no failure line.
TEST_F(SenderTest, AnAnswerWithinTheThreeWaitsCompletesTheRequest) {
    AddConversation("1");
    Start();
    OfferStateManager();

    StateManager().AnswerWith(ComAlive::Answer::kHold);
    // Waiting for the first timeout warning makes sure the state manager is holding the call
    // before it is answered.
    Step([&] { Conversation("1").SetActive(true); }, CallTimeout("RequestComAlive", 1));
    // The answer is given inside the step, so the step then waits for the completed request that
    // answer brings.
    Step([&] { EXPECT_EQ(StateManager().AnswerHeld(), 1U); }, kRequested);
    StateManager().AnswerWith(ComAlive::Answer::kAtOnce);
    SetActive("1", false, kReleased);

    EXPECT_THAT(Lines(), ElementsAre(kSenderBuilt, kSendingInactive, kReleased, kSendingActive,
                                     CallTimeout("RequestComAlive", 1), kRequested,
                                     kSendingInactive, kReleased));
}

// A request that gets no answer in three waits, answered late by the state manager, and what
// the next status change sends.
struct UnansweredCase {
    // The test's name, printed by PrintTo and used as its instance name.
    const char* name;
    // The conversation whose status changes after the request has failed, and the status it gets.
    const char* conversation;
    bool active;
    // The third call the state manager must receive, and the sender's line for it.
    ComAliveCall next;
    LogLine nextLine;
};

// Lets gtest print a case by its name.
void PrintTo(const UnansweredCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class UnansweredRequestTest : public SenderTest,
                              public ::testing::WithParamInterface<UnansweredCase> {};

// Trace: the held request gives three timeout warnings, then an error with the text "timeout";
// answering it late does not change the sender's decision, so the next status change is sent as if
// nothing had been requested.
TEST_P(UnansweredRequestTest, WarnsThreeTimesFailsAndLeavesTheNextStatusChangeToSendAgain) {
    AddConversation("1");
    AddConversation("2");
    Start();
    OfferStateManager();

    StateManager().AnswerWith(ComAlive::Answer::kHold);
    // Waiting for the error line is waiting through all three timeout warnings before it.
    SetActive("1", true, CallFailed("RequestComAlive", "timeout"));
    // Carried out late: the state manager holds the request now.
    EXPECT_EQ(StateManager().AnswerHeld(), 1U);
    // Later calls are answered at once, so the next decision ends with a completed call.
    StateManager().AnswerWith(ComAlive::Answer::kAtOnce);
    SetActive(GetParam().conversation, GetParam().active, GetParam().nextLine);

    EXPECT_THAT(StateManager().Calls(), ElementsAre(kRelease, kRequest, GetParam().next));
    EXPECT_THAT(
        Lines(),
        ElementsAre(kSenderBuilt, kSendingInactive, kReleased, kSendingActive,
                    CallTimeout("RequestComAlive", 1), CallTimeout("RequestComAlive", 2),
                    CallTimeout("RequestComAlive", 3), CallFailed("RequestComAlive", "timeout"),
                    GetParam().active ? kSendingActive : kSendingInactive, GetParam().nextLine));
}

// Each case's name becomes the name of its test.
INSTANTIATE_TEST_SUITE_P(
    NextStatus, UnansweredRequestTest,
    ::testing::Values(
        // The late request must not keep the network awake once diagnosis has ended.
        UnansweredCase{"TheConversationEndsAndIsReleased", "1", false, kRelease, kReleased},
        UnansweredCase{"AnotherConversationStartsAndIsRequested", "2", true, kRequest, kRequested}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

// Trace: with no state manager offered, the request fails with no instance; its appearance then
// brings a release followed by a request, while conversation 1 stays active; a second appearance
// repeats that pair.
TEST_F(SenderTest, AStateManagerThatAppearsWhileAConversationIsActiveIsRequestedAfterItsRelease) {
    AddConversation("1");
    Start();
    // Nobody to ask yet: nothing is sent.
    SetActive("1", true, CallFailed("RequestComAlive", kNoInstance));

    // No further status change comes.
    Step([&] { StateManager().Offer(); }, kRequested);
    // Re-offering after the withdrawal is the second appearance, which again gets a release and
    // then a request.
    StateManager().Withdraw();
    Step([&] { StateManager().Offer(); }, kRequested);
    SetActive("1", false, kReleased);

    EXPECT_THAT(StateManager().Calls(),
                ElementsAre(kRelease, kRequest, kRelease, kRequest, kRelease));
    EXPECT_THAT(Lines(), ElementsAre(kSenderBuilt, CallFailed("RequestComAlive", kNoInstance),
                                     kSendingInactive, kReleased, kSendingActive, kRequested,
                                     kSendingInactive, kReleased, kSendingActive, kRequested,
                                     kSendingInactive, kReleased));
}

// An instance under another name draws no call; the sender still reports that it finds no
// instance.
TEST_F(SenderTest, OnlyTheStateManagersNamedInstanceIsAsked) {
    ComAlive other{true, "AppNetwAliveInterface_2", &m_process};
    AddConversation("1");
    Start();
    SetActive("1", true, CallFailed("RequestComAlive", kNoInstance));
    EXPECT_THAT(other.Calls(), IsEmpty());
}

// The cases run in order against one sender, so each decision depends on what the case before it
// left sent: only the list with activity 0 in it, after nothing active, brings a request, and the
// empty list brings the release.
TEST_F(SenderTest, OnlyAnElementOfActivityZeroCountsAsActive) {
    Start();
    OfferStateManager();
    using Status = tavri::sm::SMFlagSender::Status;
    // A shared, read-only status with only its activity set.
    const auto status = [](std::uint8_t activity) {
        Status value;
        value.activityStatus = static_cast<px::dm::types::ActivityStatusType>(activity);
        return std::make_shared<const Status>(value);
    };
    struct Case {
        const char* name;
        tavri::sm::SMFlagSender::Statuses statuses;
        LogLine decision;
    };
    const std::vector<Case> cases{
        {"a null pointer", {nullptr}, kNoNeed},
        {"a null pointer and an inactive one", {nullptr, status(1)}, kNoNeed},
        {"activity 2", {status(2)}, kNoNeed},
        {"an inactive one and an active one", {status(1), status(0)}, kRequested},
        {"the active one alone", {status(0)}, kNoNeed},
        {"none", {}, kReleased},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list goes straight to the sender's handler on the test thread, not through the peer
        // process.
        Step([&] { m_sender->StatusUpdated(c.statuses); }, c.decision);
    }
}

// A release that cannot be completed ends the process: its fatal line, then std::terminate.
// The process's terminate handler writes the sender's lines, as captured by then, to standard
// error before the abort.
const ara::log::LogCapture* g_capture = nullptr;

// Writes only captured messages whose text begins with the sender's name, each with its level as a
// number, then aborts so the death test sees SIGABRT; with no capture set it just aborts.
[[noreturn]] void WriteLinesAndAbort() {
    if (g_capture != nullptr) {
        for (const auto& message : g_capture->Messages()) {
            if (message.Text().rfind("SMFlagSender", 0) == 0) {
                std::fprintf(stderr, "level %d: %s\n", static_cast<int>(message.level),
                             message.Text().c_str());
            }
        }
    }
    std::abort();
}

// Declared ahead so a case can hold a function that drives the fixture.
class ReleaseFailureTest;

// Each case: how to bring the failure about, and the regular expression its standard error must
// match.
struct ReleaseFailureCase {
    const char* name;
    // Runs in the death test's child, after Start.
    void (*bringAbout)(ReleaseFailureTest& test);
    // What standard error shows, the sender's last line at the end.
    const char* lines;
};

// Lets gtest print a case by its name.
void PrintTo(const ReleaseFailureCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// The using-declarations make the fixture's protected helpers public, so the cases' lambdas, which
// are not members, can call them.
class ReleaseFailureTest : public SenderTest,
                           public ::testing::WithParamInterface<ReleaseFailureCase> {
  public:
    using SenderTest::AddConversation;
    using SenderTest::Conversation;
    using SenderTest::SetActive;
    using SenderTest::StateManager;
    using SenderTest::Step;
};

// The threadsafe style runs the statement in a newly executed child process; the capture and
// terminate handler are set there, where the abort happens. Exiting normally after ten seconds
// fails the expectation of SIGABRT.
TEST_P(ReleaseFailureTest, EndsTheProcessAbnormallyAfterTheFatalLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_capture = &m_log;
            std::set_terminate(WriteLinesAndAbort);
            Start();
            GetParam().bringAbout(*this);
            // Still here: give the process the time to end the way it must.
            std::this_thread::sleep_for(std::chrono::seconds{10});
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), GetParam().lines);
}

// Level 1 is fatal, 3 warning, 2 error.
INSTANTIATE_TEST_SUITE_P(
    Causes, ReleaseFailureTest,
    ::testing::Values(
        ReleaseFailureCase{
            "TheReleaseOfAnAppearanceIsRefused",
            [](ReleaseFailureTest& test) {
                // Refused before the appearance, so the release that greets the state manager is
                // the call that fails.
                test.StateManager().AnswerWith(ComAlive::Answer::kFailure);
                test.StateManager().Offer();
            },
            "Sending Diagnosis inactive flag to SM\nlevel 1: SMFlagSender: SM ReleaseComAlive "
            "call failed: the call failed with reply code 128 ; Terminating Sarvik\n"},
        ReleaseFailureCase{
            "TheReleaseIsNeverAnswered",
            [](ReleaseFailureTest& test) {
                // The greeting release is held: three timeout warnings, then the fatal failure.
                test.StateManager().AnswerWith(ComAlive::Answer::kHold);
                test.StateManager().Offer();
            },
            "level 3: SMFlagSender: SM ReleaseComAlive call timeout 1\n"
            "level 3: SMFlagSender: SM ReleaseComAlive call timeout 2\n"
            "level 3: SMFlagSender: SM ReleaseComAlive call timeout 3\n"
            "level 1: SMFlagSender: SM ReleaseComAlive call failed: timeout ; Terminating "
            "Sarvik\n"},
        ReleaseFailureCase{
            "AConversationEndsAfterTheStateManagerWent",
            [](ReleaseFailureTest& test) {
                // The greeting release completes first, so it cannot be the failing release.
                test.Step([&test] { test.StateManager().Offer(); }, kReleased);
                test.AddConversation("1");
                test.SetActive("1", true, kRequested);
                // The state manager goes while the conversation is active, so the release that
                // follows has no instance to reach; the expected text allows either of the two
                // failure lines.
                test.StateManager().Withdraw();
                test.Conversation("1").SetActive(false);
            },
            // Whether the sender has dropped its proxy by then or finds the instance gone
            // when it calls.
            "level 4: SMFlagSender: SM successfully completed RequestComAlive call\n("
            "level 1: SMFlagSender: SM ReleaseComAlive call failed: No service instance of "
            "StateManagementComAliveInterface available ; Terminating Sarvik\n|"
            "level 4: SMFlagSender: Sending Diagnosis inactive flag to SM\n"
            "level 1: SMFlagSender: SM ReleaseComAlive call failed: the service instance is not "
            "offered ; Terminating Sarvik\n)"},
        ReleaseFailureCase{
            "AReleaseAfterAnUnansweredRequestIsRefused",
            [](ReleaseFailureTest& test) {
                // The release that greets the state manager is answered before it holds calls.
                test.Step([&test] { test.StateManager().Offer(); }, kReleased);
                // The conversation is added only after the greeting release has completed, with
                // calls still answered at once.
                test.AddConversation("1");
                test.StateManager().AnswerWith(ComAlive::Answer::kHold);
                // The held request times out and fails, leaving the sender with no completed
                // request.
                test.SetActive("1", true, CallFailed("RequestComAlive", "timeout"));
                test.StateManager().AnswerWith(ComAlive::Answer::kFailure);
                // The release after the failed request is refused, which ends the process.
                test.Conversation("1").SetActive(false);
            },
            "level 2: SMFlagSender: SM RequestComAlive call failed: timeout\n"
            "level 4: SMFlagSender: Sending Diagnosis inactive flag to SM\n"
            "level 1: SMFlagSender: SM ReleaseComAlive call failed: the call failed with reply "
            "code 128 ; Terminating Sarvik\n"}),
    [](const auto& testCase) { return std::string{testCase.param.name}; });

}  // namespace

// State management's component clients against a simulated state manager: in this process, and
// with the component in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "peer/state_management.hpp"
#include "stm_fixture.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using ara::stm::ComponentClient;
using ara::stm::createComponentClient;
using tdia::peer::Confirmation;
using tdia::test::ComponentClientTest;
using tdia::test::Recorder;
using tdia::test::State;
using ::testing::ElementsAre;
using ::testing::Pair;

// Checks three things about delivery: a component's callback gets only its own states, in the
// order they were sent, with a reference to the very client that createComponentClient returned,
// and on a thread other than the test body's.
TEST_F(ComponentClientTest, AStateReachesTheCallbackOfItsComponentOnlyOnAThreadOfTheRuntime) {
    Recorder sarvik;
    Recorder other;
    tdia::peer::StateManagement stm;
    auto sarvikClient = createComponentClient("Sarvik", sarvik.Callback());
    auto otherClient = createComponentClient("Other", other.Callback());

    stm.SendState("Sarvik", 7, "kPrepSD");
    // Each send waits for its own record before the next one goes out, so any misrouted or
    // repeated state would show up as an extra entry in the lists checked below.
    ASSERT_TRUE(sarvik.WaitFor(1));
    // Each client sees every notification in order: a state wrongly taken for "Other" would be
    // recorded before its own, and one taken twice for "Sarvik" before the next one.
    stm.SendState("Other", 8, "kRun");
    ASSERT_TRUE(other.WaitFor(1));
    stm.SendState("Sarvik", 9, "kRun");
    ASSERT_TRUE(sarvik.WaitFor(2));

    EXPECT_THAT(sarvik.States(), ElementsAre(Pair(7U, "kPrepSD"), Pair(9U, "kRun")));
    EXPECT_THAT(other.States(), ElementsAre(Pair(8U, "kRun")));
    // The client pointer is recorded inside the callback, so comparing it with get() proves that
    // the callback is handed its owning client.
    const auto first = sarvik.All().front();
    EXPECT_EQ(first.client, sarvikClient.get());
    EXPECT_EQ(other.All().front().client, otherClient.get());
    // The thread id is also taken inside the callback; it must differ from the thread that runs
    // the test body.
    EXPECT_NE(first.thread, std::this_thread::get_id());
    // The fixture's log capture is polled for up to one second for a debug message that reads
    // "ComponentClient: state received", then the name, identifier and state, separated by single
    // spaces.
    EXPECT_TRUE(m_log.WaitFor(
        [](const ara::log::CapturedMessage& m) {
            return m.level == ara::log::LogLevel::kDebug &&
                   m.Text() == "ComponentClient: state received Sarvik 7 kPrepSD";
        },
        1s));
}

// Confirming() confirms from inside the callback with result 0, so this confirmation is sent while
// the state is still being delivered.
TEST_F(ComponentClientTest, TheConfirmationReachesTheStateManagerWithIdentifierStateAndResult) {
    Recorder sarvik;
    tdia::peer::StateManagement stm;
    auto client = createComponentClient("Sarvik", sarvik.Confirming());
    stm.SendState("Sarvik", 7, "kPrepSD");
    EXPECT_THAT(stm.WaitForConfirmations(1), ElementsAre(Confirmation{"Sarvik", 7, "kPrepSD", 0}));

    // The result goes out as the component gives it; an identifier that was not delivered is
    // for the current state manager to judge.
    EXPECT_TRUE(client->ConfirmComponentState(42, "kRun", 0xFFFFFFFFU));
    // WaitForConfirmations returns every confirmation seen so far, in order, so the first one is
    // listed again.
    EXPECT_THAT(stm.WaitForConfirmations(2),
                ElementsAre(Confirmation{"Sarvik", 7, "kPrepSD", 0},
                            Confirmation{"Sarvik", 42, "kRun", 0xFFFFFFFFU}));
}

TEST_F(ComponentClientTest, StatesArriveInTheOrderTheyWereSetAlsoWhenTheyRepeat) {
    Recorder sarvik;
    Recorder other;
    tdia::peer::StateManagement stm;
    auto sarvikClient = createComponentClient("Sarvik", sarvik.Confirming());
    auto otherClient = createComponentClient("Other", other.Callback());
    // A client that subscribes gets the current state only; once both follow the service,
    // none is left out.
    stm.SendState("Sarvik", 1, "kRun");
    stm.SendState("Other", 1001, "kRun");
    ASSERT_TRUE(sarvik.WaitFor(1));
    ASSERT_TRUE(other.WaitFor(1));
    std::vector<State> expected{{1, "kRun"}};
    std::vector<State> expectedOther{{1001, "kRun"}};
    std::vector<Confirmation> confirmations{{"Sarvik", 1, "kRun", 0}};
    // Identifiers 2 to 40 get "kPrepSD" when divisible by 3 (3, 6, …, 39) and "kRun" otherwise, so
    // equal states follow each other, for example 4 and 5, and each repeat must still arrive as a
    // call of its own. "Other" gets 1002 to 1040 with the same states.
    for (std::uint32_t identifier = 2; identifier <= 40; ++identifier) {
        const std::string state = identifier % 3 == 0 ? "kPrepSD" : "kRun";
        stm.SendState("Sarvik", identifier, state);
        stm.SendState("Other", 1000 + identifier, state);
        expected.emplace_back(identifier, state);
        expectedOther.emplace_back(1000 + identifier, state);
        confirmations.push_back(Confirmation{"Sarvik", identifier, state, 0});
    }
    // The last state for "Other" reaches "Sarvik" too: one more of its own shows that it
    // passed without a call.
    ASSERT_TRUE(other.WaitFor(40));
    // Sarvik's count is 1 + 39 from the loop + this one = 41, which is the number waited for
    // below.
    stm.SendState("Sarvik", 41, "kRun");
    expected.emplace_back(41, "kRun");
    confirmations.push_back(Confirmation{"Sarvik", 41, "kRun", 0});
    ASSERT_TRUE(sarvik.WaitFor(41));

    EXPECT_EQ(sarvik.States(), expected);
    EXPECT_EQ(other.States(), expectedOther);
    // Each of the 41 states was confirmed once, in the order it was sent.
    EXPECT_EQ(stm.WaitForConfirmations(41), confirmations);
}

TEST_F(ComponentClientTest, AClientCreatedBeforeTheServiceReceivesStatesOnceItIsOffered) {
    Recorder sarvik;
    auto client = createComponentClient("Sarvik", sarvik.Confirming());
    // Built with false and only offered at the Offer call below, so the client exists before the
    // service does and the state set meanwhile must reach it once it is offered.
    tdia::peer::StateManagement stm{"1", false};
    stm.SendState("Sarvik", 1, "kRun");
    stm.Offer();
    ASSERT_TRUE(sarvik.WaitFor(1));
    stm.SendState("Sarvik", 2, "kPrepSD");
    ASSERT_TRUE(sarvik.WaitFor(2));
    EXPECT_THAT(sarvik.States(), ElementsAre(Pair(1U, "kRun"), Pair(2U, "kPrepSD")));
    EXPECT_EQ(stm.WaitForConfirmations(2).size(), 2U);
}

TEST_F(ComponentClientTest, AStateSetBeforeTheComponentRegisteredReachesIt) {
    Recorder sarvik;
    tdia::peer::StateManagement stm;
    stm.SendState("Sarvik", 3, "kPrepSD");
    stm.SendState("Other", 4, "kRun");
    // Registration happens after both states were set: only Sarvik's current state, 3, is
    // delivered, and Other's state 4 never reaches this callback.
    auto client = createComponentClient("Sarvik", sarvik.Confirming());
    ASSERT_TRUE(sarvik.WaitFor(1));
    EXPECT_THAT(stm.WaitForConfirmations(1), ElementsAre(Confirmation{"Sarvik", 3, "kPrepSD", 0}));
    EXPECT_THAT(sarvik.States(), ElementsAre(Pair(3U, "kPrepSD")));
}

// While the service is withdrawn nothing arrives and a confirmation finds nobody; once it is
// offered again the client follows it again and receives the state it asks for then, which is
// the one it asked for before if nothing changed: a state manager that comes back may be
// waiting for that confirmation.
struct ComebackCase {
    // Becomes the suffix of the test's name and is what gtest prints for the case.
    const char* name;
    // A state sent while the service is withdrawn; empty means nothing changes meanwhile.
    std::optional<State> setWhileWithdrawn;
    // The state expected as the second call, after the service is offered again.
    State expectedAfterwards;
    friend std::ostream& operator<<(std::ostream& out, const ComebackCase& c) {
        return out << c.name;
    }
};

class ComebackTest : public ComponentClientTest,
                     public ::testing::WithParamInterface<ComebackCase> {};

TEST_P(ComebackTest, AStateManagerWithdrawnAndOfferedAgainIsFollowedAgain) {
    Recorder sarvik;
    tdia::peer::StateManagement stm;
    auto client = createComponentClient("Sarvik", sarvik.Confirming());
    stm.SendState("Sarvik", 1, "kRun");
    ASSERT_TRUE(sarvik.WaitFor(1));
    ASSERT_EQ(stm.WaitForConfirmations(1).size(), 1U);

    stm.StopOffer();
    // A confirmation with no offered service returns false instead of being queued.
    EXPECT_FALSE(client->ConfirmComponentState(1, "kRun", 0));
    if (GetParam().setWhileWithdrawn) {
        const auto& [identifier, state] = *GetParam().setWhileWithdrawn;
        stm.SendState("Sarvik", identifier, state);
    }
    // Nothing can be waited for when no call is expected, so a short pause gives any wrongly
    // delivered state time to be recorded.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sarvik.All().size(), 1U) << "a state arrived while the service was withdrawn";

    stm.Offer();
    // On the new offer the client asks for the current state and confirms it again. In
    // StateUnchanged that is 1 "kRun" a second time, so the state manager sees two confirmations
    // for identifier 1.
    ASSERT_TRUE(sarvik.WaitFor(2));
    stm.SendState("Sarvik", 3, "kPrepSD");
    ASSERT_TRUE(sarvik.WaitFor(3));
    const auto& [identifier, state] = GetParam().expectedAfterwards;
    EXPECT_THAT(sarvik.States(),
                ElementsAre(Pair(1U, "kRun"), Pair(identifier, state), Pair(3U, "kPrepSD")));
    EXPECT_THAT(stm.WaitForConfirmations(3),
                ElementsAre(Confirmation{"Sarvik", 1, "kRun", 0},
                            Confirmation{"Sarvik", identifier, state, 0},
                            Confirmation{"Sarvik", 3, "kPrepSD", 0}));
}

// The lambda names each instance after its case, which gives names such as
// Comebacks/ComebackTest.StateUnchanged.
INSTANTIATE_TEST_SUITE_P(
    Comebacks, ComebackTest,
    ::testing::Values(ComebackCase{"StateChangedMeanwhile", State{2, "kPrepSD"}, {2, "kPrepSD"}},
                      ComebackCase{"StateUnchanged", std::nullopt, {1, "kRun"}}),
    [](const auto& testInfo) { return std::string{testInfo.param.name}; });

TEST_F(ComponentClientTest, ConfirmationsGoToTheStateManagerTheStateCameFrom) {
    Recorder sarvik;
    auto first = std::make_unique<tdia::peer::StateManagement>("1");
    auto client = createComponentClient("Sarvik", sarvik.Callback());
    first->SendState("Sarvik", 1, "kRun");
    ASSERT_TRUE(sarvik.WaitFor(1));

    // One state manager at a time: the second is followed only once the first is gone.
    tdia::peer::StateManagement second{"2"};
    second.SendState("Sarvik", 2, "kPrepSD");
    first->StopOffer();
    ASSERT_TRUE(sarvik.WaitFor(2));
    // Offering the first state manager again does not take the client back from the second, which
    // it now follows.
    first->Offer();
    // Identifier 2 came from the second state manager, so this confirmation goes there.
    EXPECT_TRUE(client->ConfirmComponentState(2, "kPrepSD", 0));
    EXPECT_FALSE(client->ConfirmComponentState(1, "kRun", 0)) << "its state manager was withdrawn";

    EXPECT_THAT(second.WaitForConfirmations(1),
                ElementsAre(Confirmation{"Sarvik", 2, "kPrepSD", 0}));
    // State 3 from the first state manager must not be delivered, while state 4 from the second
    // must be; the three records checked below show which one got through.
    first->SendState("Sarvik", 3, "kRun");
    second.SendState("Sarvik", 4, "kRun");
    ASSERT_TRUE(sarvik.WaitFor(3));
    EXPECT_THAT(sarvik.States(),
                ElementsAre(Pair(1U, "kRun"), Pair(2U, "kPrepSD"), Pair(4U, "kRun")));
    // The callback here never confirms, and the refused confirmation above left nothing behind in
    // the first state manager.
    EXPECT_TRUE(first->Confirmations().empty());
}

TEST_F(ComponentClientTest, AnExceptionLeavingTheCallbackIsLoggedAndLaterStatesStillArrive) {
    Recorder sarvik;
    tdia::peer::StateManagement stm;
    auto client = createComponentClient(
        "Sarvik",
        sarvik.Callback([](ComponentClient&, std::uint32_t identifier, const std::string&) {
            // Recorder stores the call before running this code, so the throwing call still counts
            // towards WaitFor(1).
            if (identifier == 1) {
                throw std::runtime_error("receiver trouble");
            }
        }));
    stm.SendState("Sarvik", 1, "kPrepSD");
    ASSERT_TRUE(sarvik.WaitFor(1));
    stm.SendState("Sarvik", 2, "kRun");
    ASSERT_TRUE(sarvik.WaitFor(2));
    EXPECT_TRUE(m_log.WaitFor(
        [](const ara::log::CapturedMessage& m) {
            // The error log must name both the exception text and the component whose callback
            // threw it.
            return m.level == ara::log::LogLevel::kError &&
                   m.Text().find("receiver trouble") != std::string::npos &&
                   m.Text().find("Sarvik") != std::string::npos;
        },
        1s));
}

// An empty name and an empty callback are each refused at creation.
TEST_F(ComponentClientTest, ANameAndACallbackAreRequired) {
    EXPECT_THROW(
        createComponentClient("", [](ComponentClient&, std::uint32_t, const std::string&) {}),
        std::invalid_argument);
    EXPECT_THROW(createComponentClient("Sarvik", {}), std::invalid_argument);
}

// A plain TEST has no fixture, and therefore no Component_singleton, so creation fails with
// logic_error.
TEST(ComponentClientWithoutRuntime, CreatingAClientNeedsTheCommunicationRuntime) {
    EXPECT_THROW(
        createComponentClient("Sarvik", [](ComponentClient&, std::uint32_t, const std::string&) {}),
        std::logic_error);
}
// Sets a platform setting for one test and restores what was there before.
class ScopedSetting {
  public:
    ScopedSetting(const char* name, const std::string& value) : m_name{name} {
        // The old value is copied into a string, because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* previous = std::getenv(name)) {
            m_previous = previous;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // Puts back the earlier value, or removes the variable if it had none before.
    ~ScopedSetting() {
        if (m_previous) {
            ::setenv(m_name, m_previous->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    // Copies are deleted so that the restore runs exactly once.
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

  private:
    // Only the pointer is kept, so the name passed in must outlive this object; string literals
    // do.
    const char* m_name;
    std::optional<std::string> m_previous;
};

TEST(ComponentClientAcrossProcesses, AComponentInAnotherProcessFollowsAndConfirmsItsStates) {
    // The temporary directory is shared through TDIA_COM_DIR by this runtime and the child
    // process, so the two can reach each other.
    tdia::test::TempDir directory;
    // Before the runtime exists, which reads it once.
    ScopedSetting setting{"TDIA_COM_DIR", directory.Path()};
    px::com::runtime::Component_singleton runtime{false, ""};
    tdia::peer::StateManagement stm;
    stm.SendState("Sarvik", 7, "kPrepSD");
    // The child is given "Sarvik" as its only argument; state 7 was set before the child started
    // and must reach it on registration.
    tdia::test::ChildProcess component{
        STM_COMPONENT_BINARY, {{"TDIA_COM_DIR", directory.Path()}}, {"Sarvik"}};

    // The child writes one line per state, identifier first; stderr is shown if it fails to start.
    ASSERT_TRUE(component.WaitForStdout("7 kPrepSD\n", 10s)) << component.Stderr();
    EXPECT_THAT(stm.WaitForConfirmations(1), ElementsAre(Confirmation{"Sarvik", 7, "kPrepSD", 0}));
    // Other's state must not produce a line in the child; the full output checked at the end
    // proves this.
    stm.SendState("Other", 8, "kRun");
    stm.SendState("Sarvik", 9, "kRun");
    ASSERT_TRUE(component.WaitForStdout("9 kRun\n", 5s)) << component.Stdout();
    // The confirmation follows the line: a withdrawal before it arrives would refuse it.
    ASSERT_EQ(stm.WaitForConfirmations(2).size(), 2U);
    // Withdraw, change the state, offer again: the child must follow the new offer and receive
    // state 10.
    stm.StopOffer();
    stm.SendState("Sarvik", 10, "kPrepSD");
    stm.Offer();
    ASSERT_TRUE(component.WaitForStdout("10 kPrepSD\n", 5s)) << component.Stdout();

    EXPECT_THAT(stm.WaitForConfirmations(3), ElementsAre(Confirmation{"Sarvik", 7, "kPrepSD", 0},
                                                         Confirmation{"Sarvik", 9, "kRun", 0},
                                                         Confirmation{"Sarvik", 10, "kPrepSD", 0}));
    // The child waits in sigwait for SIGTERM or SIGINT and then exits with status 0.
    component.Signal(SIGTERM);
    EXPECT_EQ(component.WaitExitStatus(5s), 0) << component.Stderr();
    EXPECT_EQ(component.Stdout(), "7 kPrepSD\n9 kRun\n10 kPrepSD\n");
}

}  // namespace

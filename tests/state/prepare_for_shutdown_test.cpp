// Prepare-for-shutdown against state management played by a peer process: which states switch
// it on, what reaches the receivers, what is logged and what is confirmed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "peer/state_management.hpp"
#include "px/com/runtime/component_singleton.h"
#include "state/prepare_for_shutdown.hpp"
#include "support/log_lines.hpp"

namespace {

using tavri::prepare_for_shutdown::IPrepForShutdownReceiver;
using tavri::prepare_for_shutdown::PrepareForShutdown;
using tdia::peer::Confirmation;
using tdia::test::InfoLine;
using tdia::test::LogLine;
using ::testing::ElementsAre;

// The component name that every state is sent to and that every confirmation is expected from.
const std::string kComponent = "Sarvik";
const LogLine kPrepareLine = InfoLine({"PrepareForShutdown:: Prepare for shutdown was updated"});
const LogLine kResumeLine = InfoLine({"PrepareForShutdown:: Resume normal work was updated"});
// Written once for each receiver that is told, so two receivers give this line twice.
const LogLine kSentLine =
    InfoLine({"PrepareForShutdown:: prepForShutdownState notification was sent"});
// Written instead of the sent lines when the receiver list is empty.
const LogLine kNoReceiversLine =
    InfoLine({"PrepareForShutdown:: no receivers are registered for prepForShutdownState"});

// The first line for each state, with the identifier and the state exactly as sent.
LogLine ReceivedLine(std::uint32_t identifier, const std::string& state) {
    return InfoLine({"PrepareForShutdown:: ComponentClient ConfirmComponentState(", identifier, ",",
                     state, ")"});
}

// Records every flag it is told, from whichever thread.
class RecordingReceiver : public IPrepForShutdownReceiver {
  public:
    // Called from the component's threads while the test reads Flags, hence the lock.
    void updatePrepForShutdown(bool prepForShutdown) override {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_flags.push_back(prepForShutdown);
    }
    // Returns a copy taken under the lock, so the test checks a consistent list.
    std::vector<bool> Flags() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_flags;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_flags;
};

class PrepareForShutdownTest : public ::testing::Test {
  protected:
    PrepareForShutdownTest() {
        // The state management is built while this scope is open, so it belongs to the peer
        // process rather than to the test's own component.
        px::com::runtime::Peer_process::Scope scope{m_stateProcess};
        m_stateManagement = std::make_unique<tdia::peer::StateManagement>();
    }
    // Resetting in the body removes the state management before the receivers, the peer process
    // and the runtime are destroyed.
    ~PrepareForShutdownTest() override { m_stateManagement.reset(); }

    // Sends the state and waits until the component has confirmed it.
    void SendAndAwaitConfirmation(std::uint32_t identifier, const std::string& state) {
        // Counting first lets the wait target exactly one more confirmation, so an earlier
        // confirmation cannot satisfy it.
        const auto before = m_stateManagement->Confirmations().size();
        m_stateManagement->SendState(kComponent, identifier, state);
        ASSERT_EQ(m_stateManagement->WaitForConfirmations(before + 1).size(), before + 1)
            << "no confirmation of " << state;
    }

    std::vector<LogLine> Lines() const {
        return tdia::test::TypedLinesOf(m_log, "PrepareForShutdown");
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    px::com::runtime::Peer_process m_stateProcess;
    std::unique_ptr<tdia::peer::StateManagement> m_stateManagement;
    RecordingReceiver m_first;
    RecordingReceiver m_second;
};

struct StateCase {
    const char* name;
    std::string state;
    bool prepForShutdown;
};

void PrintTo(const StateCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class StateTest : public PrepareForShutdownTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTest, EveryReceiverIsToldInOrderAndTheStateIsConfirmed) {
    const auto& param = GetParam();
    // Both receivers are passed by reference and are told in list order.
    PrepareForShutdown prepareForShutdown{{m_first, m_second}};
    SendAndAwaitConfirmation(7, param.state);

    // Each state is confirmed once, with its identifier and state as sent, whatever the state is.
    EXPECT_THAT(m_stateManagement->Confirmations(),
                ElementsAre(Confirmation{kComponent, 7, param.state, 0}));
    EXPECT_THAT(m_first.Flags(), ElementsAre(param.prepForShutdown));
    EXPECT_THAT(m_second.Flags(), ElementsAre(param.prepForShutdown));
    // After the received line come the prepare or resume line, then one sent line per receiver.
    EXPECT_THAT(Lines(), ElementsAre(ReceivedLine(7, param.state),
                                     param.prepForShutdown ? kPrepareLine : kResumeLine, kSentLine,
                                     kSentLine));
}

// Only the exact string kPrepSD switches preparation on; a change of case, a trailing blank, the
// empty string and any other state all give false.
INSTANTIATE_TEST_SUITE_P(States, StateTest,
                         ::testing::Values(StateCase{"PrepareForShutdown", "kPrepSD", true},
                                           StateCase{"LowerCase", "kprepsd", false},
                                           StateCase{"TrailingBlank", "kPrepSD ", false},
                                           StateCase{"Empty", "", false},
                                           StateCase{"Other", "kRun", false}),
                         [](const auto& testInfo) { return std::string{testInfo.param.name}; });

TEST_F(PrepareForShutdownTest, WithoutReceiversTheStateIsStillLoggedAndConfirmed) {
    PrepareForShutdown prepareForShutdown{{}};
    SendAndAwaitConfirmation(3, "kPrepSD");

    EXPECT_THAT(m_stateManagement->Confirmations(),
                ElementsAre(Confirmation{kComponent, 3, "kPrepSD", 0}));
    // The prepare line is still written, followed by the no-receivers line instead of any sent
    // lines.
    EXPECT_THAT(Lines(), ElementsAre(ReceivedLine(3, "kPrepSD"), kPrepareLine, kNoReceiversLine));
}

TEST_F(PrepareForShutdownTest, EveryStateIsPassedOnAndConfirmedAlsoARepeatedOne) {
    PrepareForShutdown prepareForShutdown{{m_first}};
    SendAndAwaitConfirmation(1, "kPrepSD");
    SendAndAwaitConfirmation(2, "kRun");
    SendAndAwaitConfirmation(3, "kPrepSD");
    // A repeated kPrepSD is passed on again, not skipped as unchanged.
    SendAndAwaitConfirmation(4, "kPrepSD");

    EXPECT_THAT(m_first.Flags(), ElementsAre(true, false, true, true));
    // The confirmations keep the order in which the states were sent.
    EXPECT_THAT(m_stateManagement->Confirmations(),
                ElementsAre(Confirmation{kComponent, 1, "kPrepSD", 0},
                            Confirmation{kComponent, 2, "kRun", 0},
                            Confirmation{kComponent, 3, "kPrepSD", 0},
                            Confirmation{kComponent, 4, "kPrepSD", 0}));
}

TEST_F(PrepareForShutdownTest, AStateSetBeforeTheRegistrationReachesTheReceivers) {
    // The state is sent before any component exists to receive it.
    m_stateManagement->SendState(kComponent, 9, "kPrepSD");
    PrepareForShutdown prepareForShutdown{{m_first}};
    ASSERT_EQ(m_stateManagement->WaitForConfirmations(1).size(), 1U);
    // The single confirmation and the flag true show that a state set earlier reaches a receiver
    // registered later.
    EXPECT_THAT(m_first.Flags(), ElementsAre(true));
}

TEST_F(PrepareForShutdownTest, NoStateReachesTheReceiversAfterTheDestruction) {
    {
        PrepareForShutdown prepareForShutdown{{m_first}};
        SendAndAwaitConfirmation(1, "kPrepSD");
    }
    // This state is sent after the first instance is gone, so nothing of it may reach m_first.
    m_stateManagement->SendState(kComponent, 2, "kRun");
    // A new registration receives the state, so it has been sent by the time it is confirmed.
    RecordingReceiver later;
    PrepareForShutdown again{{later}};
    ASSERT_EQ(m_stateManagement->WaitForConfirmations(2).size(), 2U);
    EXPECT_THAT(later.Flags(), ElementsAre(false));
    // m_first still holds only the flag it was given before the destruction.
    EXPECT_THAT(m_first.Flags(), ElementsAre(true));
}

}  // namespace

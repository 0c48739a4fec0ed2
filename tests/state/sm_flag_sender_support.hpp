// The communication-alive flag sender against a state manager and diagnostic conversations
// offered by a peer process of the test: the lines it writes and the calls the state manager
// receives.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "peer/com_alive.hpp"
#include "peer/vehicle_services.hpp"
#include "px/com/runtime/component_singleton.h"
#include "state/sm_flag_sender.hpp"
#include "support/log_lines.hpp"

namespace tdia::test {

using ComAlive = peer::StateManagerComAlive;
using ComAliveCall = ComAlive::Call;

inline const std::string kSenderPrefix = "SMFlagSender: ";
inline const std::string kNoInstance =
    "No service instance of StateManagementComAliveInterface available";
inline const std::string kRefused = "the call failed with reply code 128";

inline const LogLine kSenderBuilt = VerboseLine({"SMFlagSender: CONSTRUCTOR"});
inline const LogLine kNoNeed = VerboseLine({"SMFlagSender: No need to send flag to SM"});
inline const LogLine kSendingActive =
    InfoLine({"SMFlagSender: Sending Diagnosis active flag to SM"});
inline const LogLine kSendingInactive =
    InfoLine({"SMFlagSender: Sending Diagnosis inactive flag to SM"});
inline LogLine Completed(const char* name) {
    return InfoLine({"SMFlagSender: SM successfully completed", name, "call"});
}
inline LogLine CallTimeout(const char* name, std::int32_t waits) {
    return WarnLine({"SMFlagSender: SM", name, "call timeout", waits});
}
inline LogLine CallFailed(const char* name, const std::string& text) {
    return ErrorLine({"SMFlagSender: SM", name, "call failed:", text});
}
inline const LogLine kRequested = Completed("RequestComAlive");
inline const LogLine kReleased = Completed("ReleaseComAlive");

class SenderTest : public ::testing::Test {
  protected:
    ~SenderTest() override { m_sender.reset(); }

    // The sender, once it has handled the first report of the conversations offered so far,
    // none of them active: the list, then each one's status.
    void Start() {
        const auto decisions = CountLine(m_log, kNoNeed) + 1 + m_conversations.size();
        m_sender = std::make_unique<tavri::sm::SMFlagSender>();
        ASSERT_TRUE(WaitForLine(m_log, kNoNeed, decisions));
    }

    // The state manager under the instance the sender looks for, not offered yet.
    ComAlive& StateManager() { return *m_stateManager; }
    // Offers the state manager and waits until the sender has released it.
    void OfferStateManager() {
        const auto releases = m_stateManager->Calls().size() + 1;
        m_stateManager->Offer();
        ASSERT_EQ(m_stateManager->WaitForCalls(releases).size(), releases);
    }

    // An offered conversation, not active. Once the sender runs, it has handled the new list
    // and the conversation's status, which change nothing.
    peer::DiagnosticConversation& AddConversation(const std::string& instance) {
        const auto decisions = CountLine(m_log, kNoNeed) + 2;
        auto& conversation = m_conversations[instance];
        conversation = std::make_unique<peer::DiagnosticConversation>(instance, &m_process);
        if (m_sender) {
            EXPECT_TRUE(WaitForLine(m_log, kNoNeed, decisions));
        }
        return *conversation;
    }
    peer::DiagnosticConversation& Conversation(const std::string& instance) {
        return *m_conversations.at(instance);
    }

    // Runs the step and waits until the line has been written once more.
    void Step(const std::function<void()>& step, const LogLine& line) {
        const auto before = CountLine(m_log, line);
        step();
        ASSERT_TRUE(WaitForLine(m_log, line, before + 1));
    }
    // Sets the conversation's activity and waits until the sender has decided on it with
    // this line.
    void SetActive(const std::string& instance, bool active, const LogLine& line) {
        Step([&] { Conversation(instance).SetActive(active); }, line);
    }

    // The sender's lines; without "No need" lines unless asked for.
    std::vector<LogLine> Lines(bool withNoNeed = false) const {
        auto lines = TypedLinesOf(m_log, kSenderPrefix);
        if (!withNoNeed) {
            lines.erase(std::remove(lines.begin(), lines.end(), kNoNeed), lines.end());
        }
        return lines;
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    px::com::runtime::Peer_process m_process;
    std::unique_ptr<ComAlive> m_stateManager =
        std::make_unique<ComAlive>(false, ComAlive::kInstance, &m_process);
    std::map<std::string, std::unique_ptr<peer::DiagnosticConversation>> m_conversations;
    std::unique_ptr<tavri::sm::SMFlagSender> m_sender;
};

}  // namespace tdia::test

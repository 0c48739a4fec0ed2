// The tests of the clamp-control manager: a real clamp-control service and real diagnostic
// conversations in a peer process, the manager's lines and the handler failures the runtime
// logged, and a fixture that delivers notifications and waits until they are handled.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "clamp_records.hpp"
#include "px/com/runtime/component_singleton.h"
#include "state/clamp_control_mgr.hpp"
#include "support/found_lists.hpp"
#include "support/log_lines.hpp"

namespace tdia::test::clamp_control {

using tavri::diag::ClampControlMgr;
using tdia::peer::DiagnosticConversation;
using tdia::test::Clamp;
using tdia::test::Clamps;
using tdia::test::InfoLine;
using tdia::test::kTerminal15Off;
using tdia::test::kTerminal15On;
using tdia::test::LogLine;

inline const std::string kHandler = "CCM::ClampControlClampsUpdated: ";
inline const std::string kFoundText = "DiagnosticConversationProxy: ";

inline LogLine Handler(const char* text) {
    return InfoLine({kHandler + text});
}
inline const LogLine kNotAvailable = Handler("not available!");
inline const LogLine kNoData = Handler("no Clamp15 data available");
inline const LogLine kNoCorrectValue = Handler("no Clamp15 correct value available");
inline const LogLine kNotMet = Handler("Clamp15 transition condition not met");
inline const LogLine kSearchFailed = Handler("GetDiagnosticConversations failed");
inline const LogLine kCancel = Handler("m_proxies_PM[i]->Cancel().get()");
inline const LogLine kFound =
    InfoLine({kFoundText + "Subscribing to DiagnosticConversation instance!"});

// The manager's own lines, in order.
inline std::vector<LogLine> ManagerLines(const ara::log::LogCapture& log) {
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
inline std::vector<std::string> HandlerFailures(const ara::log::LogCapture& log) {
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
inline std::vector<std::string> ListedConversations() {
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
    DiagnosticConversation& AddConversation(const std::string& instance) {
        m_conversations.push_back(
            std::make_unique<DiagnosticConversation>(m_process, instance, m_journal));
        m_conversations.back()->Offer();
        return *m_conversations.back();
    }

    // The two conversations "1" and "2", the one a search lists first in front.
    std::pair<DiagnosticConversation*, DiagnosticConversation*> AddTwoConversations() {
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
    DiagnosticConversation::Journal m_journal;
    tdia::peer::ClampControl m_clamps{m_process};
    std::vector<std::unique_ptr<DiagnosticConversation>> m_conversations;
};

}  // namespace tdia::test::clamp_control

// The any-instance field template on the Diagnostic Manager's conversation status, against
// conversation instances offered by a peer process of the test: the owner's side records every
// call and can hold the call that brings a chosen status.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access/proxy_any_field_wrapper.hpp"
#include "ara/log/capture.h"
#include "peer/vehicle_services.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "support/gate.hpp"

namespace tdia::test {

using ConversationProxy = px::dm::diagnosticconversation::proxy::DiagnosticConversationProxy;
using StatusWrapper = tavri::tools::ProxyAnyFieldWrapper<
    ConversationProxy,
    ara::com::internal::proxy::Field<
        px::dm::diagnosticconversation::DiagnosticConversation::Status>,
    &ConversationProxy::Status>;
using ConversationStatus = px::dm::types::DiagnosticConversationStatusType;
// One call of the owner: the first text of each status received, in order.
using StatusCall = std::vector<std::string>;

// A status told apart by its first text.
inline ConversationStatus NamedStatus(const std::string& name) {
    ConversationStatus status;
    status.activityStatus = static_cast<px::dm::types::ActivityStatusType>(1);
    status.text1 = name;
    return status;
}

class StatusOwner {
  public:
    StatusWrapper::Callback Callback() {
        return [this](StatusWrapper::Values&& values) {
            StatusCall call;
            for (const auto& value : values) {
                call.push_back(value ? value->text1 : std::string{"(null)"});
            }
            bool hold = false;
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                hold = m_held && std::find(call.begin(), call.end(), *m_held) != call.end() &&
                       !m_heldOnce;
                m_heldOnce = m_heldOnce || hold;
                m_calls.push_back(std::move(call));
            }
            m_changed.notify_all();
            if (hold) {
                m_gate.Wait();
            }
        };
    }

    // The first call that brings this status waits (holding the wrapper's lock) until Release.
    void Hold(const std::string& name) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_held = name;
    }
    void Release() { m_gate.Open(); }
    Gate& HoldGate() { return m_gate; }
    // Whether the held call has come.
    bool HoldingNow() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_heldOnce;
    }

    // Waits until the latest call brought exactly these statuses.
    bool WaitLatest(const StatusCall& expected,
                    std::chrono::milliseconds timeout = std::chrono::seconds{10}) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, timeout,
                                  [&] { return !m_calls.empty() && m_calls.back() == expected; });
    }
    bool WaitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, std::chrono::seconds{10},
                                  [&] { return m_calls.size() >= count; });
    }
    std::vector<StatusCall> Calls() {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_calls;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<StatusCall> m_calls;
    std::optional<std::string> m_held;
    bool m_heldOnce{false};
    Gate m_gate;
};

class AnyFieldWrapperTest : public ::testing::Test {
  protected:
    ~AnyFieldWrapperTest() override {
        // A held call must not keep the wrapper's destruction waiting.
        m_owner.Release();
        m_wrapper.reset();
    }

    void Start() {
        m_wrapper = std::make_unique<StatusWrapper>(m_owner.Callback(),
                                                    px::com::Event_cache_update_policy::kLastN, 1U);
    }

    // An offered conversation instance, with the status of its name unless told otherwise.
    peer::DiagnosticConversation& Offer(const std::string& instance, bool withStatus = true) {
        auto& conversation = m_conversations[instance];
        conversation =
            std::make_unique<peer::DiagnosticConversation>(instance, &m_process, withStatus);
        if (withStatus) {
            conversation->SetStatus(NamedStatus(instance));
        }
        return *conversation;
    }
    peer::DiagnosticConversation& Conversation(const std::string& instance) {
        return *m_conversations.at(instance);
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    px::com::runtime::Peer_process m_process;
    std::map<std::string, std::unique_ptr<peer::DiagnosticConversation>> m_conversations;
    StatusOwner m_owner;
    std::unique_ptr<StatusWrapper> m_wrapper;
};

}  // namespace tdia::test

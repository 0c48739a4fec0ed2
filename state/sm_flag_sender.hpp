// Tells the state manager whether diagnosis is active: while at least one diagnostic
// conversation of the Diagnostic Manager is active, the communication-alive state is requested,
// and released when none is any more.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/peer_waits.hpp"
#include "access/proxy_any_field_wrapper.hpp"
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "qm/ap/statemanager/StateManagementComAliveInterface.h"

namespace tavri::sm {

class SMFlagSender {
  public:
    using Status = px::dm::types::DiagnosticConversationStatusType;
    using Statuses = std::vector<std::shared_ptr<const Status>>;

    // Starts following the state manager and every diagnostic conversation at once.
    SMFlagSender();
    // Sends nothing to the state manager; a send that is waiting for its answer gives up.
    ~SMFlagSender();
    SMFlagSender(const SMFlagSender&) = delete;
    SMFlagSender& operator=(const SMFlagSender&) = delete;

    // The latest status of every conversation instance that has reported one.
    void StatusUpdated(const Statuses& statuses);

  private:
    using ConversationProxy = px::dm::diagnosticconversation::proxy::DiagnosticConversationProxy;
    using StatusWrapper = tools::ProxyAnyFieldWrapper<
        ConversationProxy,
        ara::com::internal::proxy::Field<
            px::dm::diagnosticconversation::DiagnosticConversation::Status>,
        &ConversationProxy::Status>;
    using StateManagerProxy = qm::ap::statemanager::proxy::StateManagementComAliveInterfaceProxy;

    // What the state manager was last told with a call that completed. Unknown after a request
    // whose answer did not come in time: the state manager may still carry it out.
    enum class Flag : std::uint8_t { kReleased, kRequested, kUnknown };

    void StateManagerAvailable(const px::com::ServiceHandleContainer& handles);
    // One request (true) or release (false); handles every failure itself. m_mutex is held.
    void SendFlagToSM(bool active);

    std::unique_ptr<StatusWrapper> m_wrapper;
    // Under m_mutex, like the proxy and m_conversationActive.
    Flag m_lastSent{Flag::kReleased};
    const std::string m_instance{"AppNetwAliveInterface_1"};
    // Empty while the state manager's interface is not offered.
    std::unique_ptr<StateManagerProxy> m_proxy;
    std::unique_ptr<px::com::Find_service_handle> m_findHandle;
    // Makes the calls to the state manager one at a time, and every decision to send with them.
    std::mutex m_mutex;
    // Whether the latest statuses showed an active conversation.
    bool m_conversationActive{false};
    // The waits for the state manager's answers, ended at once when destruction begins.
    tools::PeerWaits m_waits;
};

}  // namespace tavri::sm

// Terminal 15 as the vehicle's clamp-control service reports it. When terminal 15 is switched on
// again after having been switched off, every diagnostic conversation of the Diagnostic Manager
// is cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "access/proxy_field_wrapper.hpp"
#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "qm/com/future.h"
#include "zul/services/clampcontrol/ClampControl.h"

namespace tavri::diag {

class ClampControlMgr {
  public:
    using Clamp = zul::services::clampcontrol::datatypes::DT_clamps_struct;

    // Starts following the clamp-control service at once.
    ClampControlMgr();
    virtual ~ClampControlMgr();
    ClampControlMgr(const ClampControlMgr&) = delete;
    ClampControlMgr& operator=(const ClampControlMgr&) = delete;

    // Builds the field wrapper and starts its search; a wrapper built before is replaced.
    void Init();

    // Called by the field wrapper only: the service's availability and the received clamps.
    // A failed cancellation leaves as the exception of the Cancel call.
    void ClampControlClampsUpdated(bool available, const std::vector<Clamp>& clamps);

    // Makes sure there is a proxy for every diagnostic-conversation instance; the instances are
    // looked for only until some have been found. False when none is offered.
    bool GetDiagnosticConversations();

  private:
    using ClampControlProxy = zul::services::clampcontrol::proxy::ClampControlProxy;
    using ClampsWrapper = tools::ProxyFieldWrapper<
        ClampControlProxy,
        ara::com::internal::proxy::Field<zul::services::clampcontrol::ClampControl::clamps>,
        &ClampControlProxy::clamps, std::vector<Clamp>>;
    using ConversationProxy = px::dm::diagnosticconversation::proxy::DiagnosticConversationProxy;

    // Cancels every diagnostic conversation, one answer after the other. False when the
    // manager began to be destroyed before all were answered.
    bool CancelDiagnosticConversations();
    // Waits for the answer of a Cancel call for as long as it takes, but not beyond the start
    // of the destruction: false then.
    bool AwaitAnswer(const qm::com::Future<void>& answer) const;

    // 0 nothing seen yet, 1 on, 2 off. Touched only by the clamps field's notifications, which
    // never overlap.
    std::int32_t m_clamp15State;
    std::unique_ptr<ClampsWrapper> m_clampsWrapper;
    // Found at the first cancellation and kept from then on.
    std::vector<std::shared_ptr<ConversationProxy>> m_proxies_PM;
    // Set when destruction begins: a notification being handled then gives up its wait.
    std::atomic<bool> m_stopping{false};
};

}  // namespace tavri::diag

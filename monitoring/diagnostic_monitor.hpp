// One DTC monitor of the Diagnostic Manager: it offers itself when it is built, answers each
// InitMonitor at once after asking its owner to run the test again, and reports the owner's test
// results as MonitorAction events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "px/dm/dem/DiagnosticMonitor.h"

namespace tavri::diag::dtc {

class DiagnosticMonitor : public px::dm::dem::skeleton::DiagnosticMonitorSkeleton {
  public:
    enum eTestResult : std::uint8_t { kPassed = 1, kFailed = 2 };

    // Builds the monitor on the instance and offers it; from then on InitMonitor may call the
    // callback (which may be empty) on any server thread, also several times at once.
    DiagnosticMonitor(const qm::com::runtime::Instance_id& id, std::function<bool()> callback);
    // Withdraws the monitor and waits for running InitMonitor calls before anything goes.
    ~DiagnosticMonitor() override;
    DiagnosticMonitor(const DiagnosticMonitor&) = delete;
    DiagnosticMonitor& operator=(const DiagnosticMonitor&) = delete;

    qm::com::Future<void> InitMonitor(px::dm::types::InitMonitorReasonType reason) override;

    // Sends MonitorAction 0 for passed, 1 for failed, every time; any other value sends nothing.
    void SetTestResult(eTestResult result);
    // Sends the value as it is, without a line.
    void SendMonitorAction(px::dm::types::MonitorActionType action);

    // The last reason an InitMonitor gave; 1 before the first.
    px::dm::types::InitMonitorReasonType LastReason() const noexcept { return m_reason; }

  private:
    const std::function<bool()> m_callback;
    // Parallel InitMonitor calls store it while others may read it.
    std::atomic<px::dm::types::InitMonitorReasonType> m_reason{1};
    const std::string m_dtc;
};

// An owner's monitor, held under the owner's lock that its test takes as well. Withdrawing a
// monitor waits for its running InitMonitor calls, so it happens outside that lock.
// Withdraws and destroys the monitor, if any.
void ReleaseMonitor(std::mutex& lock, std::unique_ptr<DiagnosticMonitor>& monitor);
// The old monitor leaves the instance before the new one, built with the callback, offers it.
void ReplaceMonitor(std::mutex& lock, std::unique_ptr<DiagnosticMonitor>& monitor,
                    const qm::com::runtime::Instance_id& id, std::function<bool()> callback);

}  // namespace tavri::diag::dtc

/*
 * Wraps one DTC monitor skeleton: construction offers it, destruction withdraws it, InitMonitor
 * answers at once and calls the owner's callback, and test results leave as MonitorAction events.
 * The free functions swap the owner's monitor under the owner's lock but keep its withdrawal
 * outside that lock.
 */
#include "monitoring/diagnostic_monitor.hpp"

#include <utility>

#include "ara/log/logging.h"

namespace tavri::diag::dtc {

DiagnosticMonitor::DiagnosticMonitor(const qm::com::runtime::Instance_id& id,
                                     std::function<bool()> callback)
    : DiagnosticMonitorSkeleton{id, px::com::Method_call_processing_mode::kEvent},
      m_callback{std::move(callback)},
      m_dtc{id.to_string()} {
    // The name stands before the first call can arrive.
    OfferService();
}

DiagnosticMonitor::~DiagnosticMonitor() {
    // Withdrawing waits for the calls that run, which use the callback and the name: it happens
    // here, before any member goes, not in the skeleton's destructor.
    StopOfferService();
}

qm::com::Future<void> DiagnosticMonitor::InitMonitor(px::dm::types::InitMonitorReasonType reason) {
    ara::log::LogInfo() << "DiagnosticMonitor::InitMonitor: DTC:" << m_dtc
                        << " reason: " << static_cast<std::uint8_t>(reason);
    qm::com::Promise<void> promise;
    // The promise is set before the callback runs, so the returned future is already ready; the
    // callback's bool result is dropped.
    promise.set_value();
    m_reason = reason;
    if (m_callback) {
        static_cast<void>(m_callback());
    }
    return promise.get_future();
}

void DiagnosticMonitor::SetTestResult(eTestResult result) {
    switch (result) {
        case kPassed:
            SendMonitorAction(px::dm::types::MonitorActionType::kPassed);
            ara::log::LogInfo() << "DiagnosticMonitor::SetTestResult: DTC:" << m_dtc << " PASSED";
            break;
        case kFailed:
            SendMonitorAction(px::dm::types::MonitorActionType::kFailed);
            ara::log::LogInfo() << "DiagnosticMonitor::SetTestResult: DTC:" << m_dtc << " FAILED";
            break;
        default:
            break;
    }
}

void DiagnosticMonitor::SendMonitorAction(px::dm::types::MonitorActionType action) {
    MonitorAction.Send(action);
}

void ReleaseMonitor(std::mutex& lock, std::unique_ptr<DiagnosticMonitor>& monitor) {
    std::unique_ptr<DiagnosticMonitor> released;
    {
        std::lock_guard<std::mutex> guard{lock};
        // Only the move happens under the lock. The destruction, which waits for running
        // InitMonitor calls, runs after the guard is gone, so a callback blocked on the same lock
        // cannot keep the destructor waiting forever.
        released = std::move(monitor);
    }
    released.reset();
}

void ReplaceMonitor(std::mutex& lock, std::unique_ptr<DiagnosticMonitor>& monitor,
                    const qm::com::runtime::Instance_id& id, std::function<bool()> callback) {
    ReleaseMonitor(lock, monitor);
    // The new monitor is built and offered outside the lock. Between release and assignment the
    // owner's pointer is empty, and it stays empty if construction throws.
    auto replacement = std::make_unique<DiagnosticMonitor>(id, std::move(callback));
    std::lock_guard<std::mutex> guard{lock};
    monitor = std::move(replacement);
}

}  // namespace tavri::diag::dtc

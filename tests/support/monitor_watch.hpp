// The DTC monitors as the Diagnostic Manager sees them, in a peer process of their own: the
// watcher of tests/peer following one instance, and the lines a monitor writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "peer/diagnostic_monitors.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/log_lines.hpp"

namespace tdia::test {

class MonitorWatch {
  public:
    explicit MonitorWatch(const std::string& instance) {
        px::com::runtime::Peer_process::Scope scope{m_process};
        m_watcher = std::make_unique<tdia::peer::DiagnosticMonitorWatcher>(instance);
    }
    tdia::peer::DiagnosticMonitorWatcher* operator->() const { return m_watcher.get(); }

  private:
    px::com::runtime::Peer_process m_process;
    // Goes before its process.
    std::unique_ptr<tdia::peer::DiagnosticMonitorWatcher> m_watcher;
};

inline LogLine InitMonitorLine(const std::string& dtc, std::uint8_t reason) {
    return InfoLine({"DiagnosticMonitor::InitMonitor: DTC:", dtc, " reason: ", reason});
}

// The line of a reported result: "PASSED" or "FAILED".
inline LogLine ResultLine(const std::string& dtc, const std::string& result) {
    return InfoLine({"DiagnosticMonitor::SetTestResult: DTC:", dtc, " " + result});
}

}  // namespace tdia::test

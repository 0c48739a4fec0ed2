// The Diagnostic Manager's side of a DTC monitor, played by a test: it follows one monitor
// instance, records every MonitorAction it reports and calls its InitMonitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tdia::peer {

class DiagnosticMonitorWatcher {
  public:
    // Starts following the instance ("12304", "395544"): it is subscribed whenever it is
    // offered, again after it was withdrawn and offered anew.
    explicit DiagnosticMonitorWatcher(const std::string& instance);
    ~DiagnosticMonitorWatcher();
    DiagnosticMonitorWatcher(const DiagnosticMonitorWatcher&) = delete;
    DiagnosticMonitorWatcher& operator=(const DiagnosticMonitorWatcher&) = delete;

    // Waits until the instance is offered and the application has taken the subscription on.
    bool WaitForSubscription(std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    // Every action received so far (0 passed, 1 failed), in arrival order.
    std::vector<std::uint8_t> Actions() const;
    // Waits until at least count actions have arrived; returns every action received by then.
    std::vector<std::uint8_t> WaitForActions(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    // Calls InitMonitor with the reason and waits for the answer: true when it was positive.
    bool InitMonitor(std::uint8_t reason,
                     std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

  private:
    class Follower;
    std::unique_ptr<Follower> m_follower;
};

}  // namespace tdia::peer

// Production mode from data identifier 0x04FE of the data-distribution service: reported as the
// test result of the DTC monitor "12304" (active production mode fails the test) and answered to
// data identifier 0x019C.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "access/datadistribution_proxy_impl.hpp"
#include "monitoring/diagnostic_monitor.hpp"

namespace tavri::diag {

class ProductionModeMgr {
  public:
    using Datadistribution_proxy_impl = ecudiag_datadistribution::Datadistribution_proxy_impl;

    // The DID whose record carries the production-mode bit.
    static constexpr std::uint64_t kProductionModeDid = 0x04FE;

    // Builds and offers the monitor, then listens to 0x04FE. The client must outlive the
    // manager.
    explicit ProductionModeMgr(Datadistribution_proxy_impl& client);
    // Removes the listener (waiting for a running notification), then withdraws the monitor.
    virtual ~ProductionModeMgr();
    ProductionModeMgr(const ProductionModeMgr&) = delete;
    ProductionModeMgr& operator=(const ProductionModeMgr&) = delete;

    // Builds the monitor; one that exists is withdrawn and destroyed first.
    void DiagnositcMonitorInit();
    // Registers the listener for 0x04FE.
    bool VRLInit(Datadistribution_proxy_impl& client);

    // A record of the DID: exactly 3 bytes of 0x04FE set the state and report it; anything
    // else makes the data not valid. Returns whether a result was reported.
    bool ProductionModeDataUpdated(std::uint64_t did, const std::vector<std::uint8_t>& data);
    // Bit 12 of the record read least significant byte first.
    static bool EvaluateProductionMode(const std::vector<std::uint8_t>& data);
    // Reports the current state to the monitor: failed while production mode is active.
    bool ProductionModeTest();
    // With valid data: active set and true; otherwise a warning and false, active untouched.
    bool GetProductionModeStatus(bool& active);

  private:
    bool TestLocked();

    Datadistribution_proxy_impl* m_client{nullptr};
    Datadistribution_proxy_impl::ListenerId m_listener{0};
    // One lock around each update of the flags, its evaluation and its report, so that the
    // monitor's events follow the records in order and a report never mixes two records.
    std::mutex m_mutex;
    std::unique_ptr<dtc::DiagnosticMonitor> m_monitor;
    bool m_dataValid{false};
    bool m_productionModeActive{false};
};

}  // namespace tavri::diag

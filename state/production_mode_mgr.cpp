/*
 * Follows production mode from the 0x04FE records of the data-distribution client and reports it
 * to a DTC monitor. The constructor builds the monitor before registering the listener, so the
 * first record already finds a monitor. Each record is checked, decoded, stored and reported under
 * m_mutex. The monitor's own callback reports the stored state again under the same lock. Both
 * callbacks do their work inside RunGuarded with the message prefixes below.
 */
#include "state/production_mode_mgr.hpp"

#include <utility>

#include "access/guarded_call.hpp"
#include "ara/log/logging.h"

namespace tavri::diag {

namespace {

using exception_handler::GuardPrefixes;
using exception_handler::RunGuarded;

const GuardPrefixes kListener{
    "System Error in ProductionModeMgr VRLInit: ", "Exception in ProductionModeMgr VRLInit: ",
    "Unhandled exception in ProductionModeMgr VRLInit: "};
const GuardPrefixes kMonitorCallback{
    "System Error in ProductionModeMgr DiagnositcMonitorInit: ",
    "Exception in ProductionModeMgr DiagnositcMonitorInit: ",
    "Unhandled exception in ProductionModeMgr DiagnositcMonitorInit "};

constexpr std::uint32_t kProductionModeBit = 1U << 12;

}  // namespace

ProductionModeMgr::ProductionModeMgr(Datadistribution_proxy_impl& client) {
    DiagnositcMonitorInit();
    // The result is dropped. If registration fails, m_dataValid stays false, so the test and
    // GetProductionModeStatus both answer false.
    static_cast<void>(VRLInit(client));
}

ProductionModeMgr::~ProductionModeMgr() {
    // No notification may reach the monitor or the flags once they go.
    if (m_client != nullptr) {
        m_client->removeListenerForDIDUpdate(kProductionModeDid, m_listener);
    }
    dtc::ReleaseMonitor(m_mutex, m_monitor);
}

void ProductionModeMgr::DiagnositcMonitorInit() {
    dtc::ReplaceMonitor(m_mutex, m_monitor, qm::com::runtime::Instance_id{"12304"}, [this] {
        // reported starts false, so the callback answers false unless ProductionModeTest
        // completes.
        bool reported = false;
        RunGuarded(kMonitorCallback, [&] { reported = ProductionModeTest(); });
        return reported;
    });
}

bool ProductionModeMgr::VRLInit(Datadistribution_proxy_impl& client) {
    // A second call first removes the listener from the client used before, so no two
    // registrations point at this object.
    if (m_client != nullptr) {
        m_client->removeListenerForDIDUpdate(kProductionModeDid, m_listener);
    }
    m_client = &client;
    return client.addListenerForDIDUpdate(
        kProductionModeDid,
        [this](std::uint64_t did, std::vector<std::uint8_t>& data) {
            ara::log::LogDebug()
                << "ProductionModeMgr::ProductionModeDataUpdated: update listener DID " << did;
            RunGuarded(kListener, [&] { static_cast<void>(ProductionModeDataUpdated(did, data)); });
        },
        m_listener);
}

bool ProductionModeMgr::ProductionModeDataUpdated(std::uint64_t did,
                                                  const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lock{m_mutex};
    // A wrong DID or length clears the valid flag, but m_productionModeActive keeps its old value.
    // Tests and GetProductionModeStatus then answer false until a 3-byte 0x04FE record arrives.
    if (did != kProductionModeDid || data.size() != 3) {
        ara::log::LogError()
            << "ProductionModeMgr::ProductionModeDataUpdated: Wrong data received for "
               "ProductionMode DID:"
            << did << " Size:" << static_cast<std::uint64_t>(data.size());
        m_dataValid = false;
        return false;
    }
    m_productionModeActive = EvaluateProductionMode(data);
    m_dataValid = true;
    ara::log::LogInfo() << "ProductionModeMgr::ProductionModeDataUpdated: Status production mode: "
                        << m_productionModeActive;
    // TestLocked rather than ProductionModeTest, because m_mutex is already held here and
    // std::mutex is not recursive.
    return TestLocked();
}

bool ProductionModeMgr::EvaluateProductionMode(const std::vector<std::uint8_t>& data) {
    // Bytes are read least significant first. {0x00, 0x10, 0x00} gives 0x001000, where bit 12 is
    // set, so the result is active. {0xFF, 0xEF, 0xFF} gives 0xFFEFFF, where bit 12 is clear. at()
    // throws for fewer than three bytes; ProductionModeDataUpdated calls this only with exactly
    // three.
    const std::uint32_t value = static_cast<std::uint32_t>(data.at(0)) |
                                static_cast<std::uint32_t>(data.at(1)) << 8U |
                                static_cast<std::uint32_t>(data.at(2)) << 16U;
    const bool active = (value & kProductionModeBit) != 0;
    ara::log::LogDebug() << "ProductionModeMgr: Data received : " << data[0] << "-" << data[1]
                         << "-" << data[2] << "-" << active << "-" << value;
    return active;
}

bool ProductionModeMgr::ProductionModeTest() {
    std::lock_guard<std::mutex> lock{m_mutex};
    return TestLocked();
}

bool ProductionModeMgr::TestLocked() {
    // Without valid data nothing is reported, so the monitor's previous result stands.
    if (!m_dataValid) {
        return false;
    }
    // Valid data stays stored without a monitor, but no result is set and false is returned.
    if (!m_monitor) {
        ara::log::LogError() << "ProductionModeMgr::ProductionModeTest: Monitor is not ready!";
        return false;
    }
    m_monitor->SetTestResult(m_productionModeActive ? dtc::DiagnosticMonitor::kFailed
                                                    : dtc::DiagnosticMonitor::kPassed);
    return true;
}

bool ProductionModeMgr::GetProductionModeStatus(bool& active) {
    std::lock_guard<std::mutex> lock{m_mutex};
    // Holding the same lock as the update means active always comes from one whole record.
    if (!m_dataValid) {
        ara::log::LogWarn() << "ProductionModeMgr::GetProductionModeStatus: Data not ready!";
        return false;
    }
    active = m_productionModeActive;
    return true;
}

}  // namespace tavri::diag

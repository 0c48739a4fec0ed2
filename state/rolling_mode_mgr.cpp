#include "state/rolling_mode_mgr.hpp"

#include <utility>

#include "ara/log/logging.h"

namespace tavri::diag {

namespace {
// The notification type that carries the dynamometer mode, and its value that fails the test.
constexpr std::uint32_t kDynamometerType = 2;
constexpr std::uint32_t kOnDynamometer = 1;
}  // namespace

RollingModeMgr::RollingModeMgr() {
    DiagnositcMonitorInit();
    ChassisDynamometerModeInit();
}

RollingModeMgr::~RollingModeMgr() {
    // Once the wrapper is gone no notification runs; then the monitor goes.
    m_notifications.reset();
    dtc::ReleaseMonitor(m_mutex, m_monitor);
}

void RollingModeMgr::DiagnositcMonitorInit() {
    dtc::ReplaceMonitor(m_mutex, m_monitor, qm::com::runtime::Instance_id{"395544"},
                        [this] { return RollingModeDetectedTest(); });
}

void RollingModeMgr::ChassisDynamometerModeInit() {
    // The old search ends before the new one starts.
    m_notifications.reset();
    auto wrapper = std::make_unique<FieldWrapper>(
        "ChassisDynamometerModeProxy",
        [this](bool available, std::vector<Notification>& notifications) {
            CDMUpdated(available, notifications);
        });
    wrapper->init();
    m_notifications = std::move(wrapper);
}

void RollingModeMgr::CDMUpdated(bool available, const std::vector<Notification>& notifications) {
    std::lock_guard<std::mutex> lock{m_mutex};
    if (!available) {
        ara::log::LogWarn() << "RollingModeMgr::CDMUpdated(): Service not available!";
        m_dataReceived = false;
        return;
    }
    if (notifications.empty()) {
        ara::log::LogInfo() << "RollingModeMgr::CDMUpdated(): No data received in field!";
        return;
    }
    for (const auto& notification : notifications) {
        if (!notification.type.has_value() || !notification.value.has_value()) {
            ara::log::LogInfo() << "RollingModeMgr::CDMUpdated(): empty notifications type="
                                << notification.type.has_value()
                                << " value=" << notification.value.has_value();
            continue;
        }
        const std::uint32_t type = *notification.type;
        const std::uint32_t value = *notification.value;
        if (type != kDynamometerType) {
            ara::log::LogDebug() << "RollingModeMgr::CDMUpdated(): dropped notifications type="
                                 << type << " value=" << value;
            continue;
        }
        if (m_dataReceived && m_notification.value.has_value() && *m_notification.value == value) {
            ara::log::LogInfo()
                << "RollingModeMgr::CDMUpdated(): the same value - notifications type=" << type
                << " value=" << *m_notification.value;
            continue;
        }
        m_notification.type = kDynamometerType;
        m_notification.value = value;
        m_dataReceived = true;
        ara::log::LogInfo() << "RollingModeMgr::CDMUpdated(): notifications type="
                            << kDynamometerType << " value=" << value;
        static_cast<void>(TestLocked());
    }
}

bool RollingModeMgr::RollingModeDetectedTest() {
    std::lock_guard<std::mutex> lock{m_mutex};
    return TestLocked();
}

bool RollingModeMgr::TestLocked() {
    if (!m_dataReceived) {
        ara::log::LogInfo() << "RollingModeMgr::RollingModeDetectedTest(): Data not ready CDM:"
                            << m_dataReceived;
        return false;
    }
    if (!m_monitor) {
        ara::log::LogError()
            << "RollingModeMgr::RollingModeDetectedTest: DiagnosticMonitor is not ready!";
        return false;
    }
    if (!m_notification.type.has_value() || !m_notification.value.has_value() ||
        *m_notification.type != kDynamometerType) {
        ara::log::LogError() << "RollingModeMgr::RollingModeDetectedTest: CDM in wrong state - "
                                "Data were not collected!";
        return false;
    }
    if (*m_notification.value == kOnDynamometer) {
        ara::log::LogWarn() << "RollingModeMgr::RollingModeDetectedTest(): Test FAILED";
        m_monitor->SetTestResult(dtc::DiagnosticMonitor::kFailed);
    } else {
        ara::log::LogInfo() << "RollingModeMgr::RollingModeDetectedTest(): Test PASSED";
        m_monitor->SetTestResult(dtc::DiagnosticMonitor::kPassed);
    }
    return true;
}

}  // namespace tavri::diag

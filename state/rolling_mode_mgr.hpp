// Rolling mode from the chassis-dynamometer-mode service, reported as the test result of the DTC
// monitor "395544": a notification of type 2 with value 1 fails the test, any other value of
// type 2 passes it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "access/proxy_field_wrapper.hpp"
#include "monitoring/diagnostic_monitor.hpp"
#include "zul/services/chassisdynamometermode/ChassisDynamometerMode.h"

namespace tavri::diag {

class RollingModeMgr {
  public:
    using Notification = zul::services::chassisdynamometermode::datatypes::DT_notifications_struct;

    // Builds and offers the monitor, then starts the search for the service.
    RollingModeMgr();
    // The service's wrapper goes first, then the monitor.
    virtual ~RollingModeMgr();
    RollingModeMgr(const RollingModeMgr&) = delete;
    RollingModeMgr& operator=(const RollingModeMgr&) = delete;

    // Each builds its part anew; an existing one is destroyed first.
    void DiagnositcMonitorInit();
    void ChassisDynamometerModeInit();

    // The wrapper's callback: each type-2 value that differs from the stored one is stored and
    // reported; the loss of the service makes the next one count as new.
    void CDMUpdated(bool available, const std::vector<Notification>& notifications);
    // Reports the stored value to the monitor; false when there is nothing to report.
    bool RollingModeDetectedTest();

  private:
    using Proxy = zul::services::chassisdynamometermode::proxy::ChassisDynamometerModeProxy;
    using FieldWrapper = tools::ProxyFieldWrapper<
        Proxy,
        ara::com::internal::proxy::Field<
            zul::services::chassisdynamometermode::ChassisDynamometerMode::notifications>,
        &Proxy::notifications, std::vector<Notification>>;

    bool TestLocked();

    std::unique_ptr<dtc::DiagnosticMonitor> m_monitor;
    std::unique_ptr<FieldWrapper> m_notifications;
    // One lock around each update of the stored notification, its evaluation and its report,
    // and around the report an InitMonitor asks for: an older verdict never follows a newer one.
    std::mutex m_mutex;
    bool m_dataReceived{false};
    Notification m_notification;
};

}  // namespace tavri::diag

// The chassis-dynamometer-mode service of tests/peer in a peer process of its own, offered and
// withdrawn on demand, and the delivery of notifications with the wait until the rolling-mode
// manager has handled them.
#pragma once

#include <memory>
#include <vector>

#include "peer/data_distribution.hpp"
#include "px/com/runtime/component_singleton.h"
#include "support/log_lines.hpp"

namespace tdia::test {

// The rolling-mode manager's line for an empty field.
inline const LogLine kNoDynamometerData =
    InfoLine({"RollingModeMgr::CDMUpdated(): No data received in field!"});

class DynamometerPeer {
  public:
    using Notifications = std::vector<tdia::peer::ChassisDynamometerMode::Notification>;

    void Offer() {
        px::com::runtime::Peer_process::Scope scope{m_process};
        m_service = std::make_unique<tdia::peer::ChassisDynamometerMode>();
    }
    void Withdraw() { m_service.reset(); }
    tdia::peer::ChassisDynamometerMode* operator->() const { return m_service.get(); }

    // Sets the field, then an empty one as a marker, and waits until the manager handled both.
    bool Deliver(const ara::log::LogCapture& log, const Notifications& notifications) {
        const auto marks = CountLine(log, kNoDynamometerData);
        m_service->SetNotifications(notifications);
        m_service->SetNotifications({});
        return WaitForLine(log, kNoDynamometerData, marks + 1);
    }

  private:
    px::com::runtime::Peer_process m_process;
    // Goes before its process.
    std::unique_ptr<tdia::peer::ChassisDynamometerMode> m_service;
};

}  // namespace tdia::test

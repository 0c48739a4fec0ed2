// The chassis-dynamometer-mode service of the peer library in a peer process of its own, offered
// and withdrawn on demand, and the delivery of notifications with the wait until the rolling-mode
// manager has handled them.
#pragma once

#include <vector>

#include "peer/data_distribution.hpp"
#include "peer/service_skeleton.hpp"
#include "support/log_lines.hpp"

namespace tdia::test {

// The rolling-mode manager's line for an empty field.
inline const LogLine kNoDynamometerData =
    InfoLine({"RollingModeMgr::CDMUpdated(): No data received in field!"});

using DynamometerPeer = tdia::peer::Restarting<tdia::peer::ChassisDynamometerMode>;

// Sets the field, then an empty one as a marker, and waits until the manager handled both.
inline bool DeliverNotifications(
    DynamometerPeer& peer, const ara::log::LogCapture& log,
    const std::vector<tdia::peer::ChassisDynamometerMode::Notification>& notifications) {
    const auto marks = CountLine(log, kNoDynamometerData);
    peer->SetNotifications(notifications);
    peer->SetNotifications({});
    return WaitForLine(log, kNoDynamometerData, marks + 1);
}

}  // namespace tdia::test

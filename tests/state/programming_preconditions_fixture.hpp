// The tests of the programming preconditions: simulated chassis, powertrain and pre-condition
// services in a peer process, values of the three followed fields sent to the preconditions, and
// a fixture that connects the preconditions and delivers values until they are handled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "state/preconditions_support.hpp"
#include "state/programming_preconditions.hpp"
#include "state/vehicle_peers.hpp"
#include "support/log_lines.hpp"

namespace tdia::test::programming_preconditions {

using Reply = tdia::peer::ProgrammingPreCondition::Reply;
using ServiceFailed = qm::swl::ProgrammingPreCondition::ServiceFailed;

using Velocities = std::vector<VelocityRecord>;
using DisplayValues = std::vector<DisplayValuesRecord>;
using Statuses = std::vector<StatusRecord>;
// One value of one of the three followed fields.
using FieldValue = std::variant<Velocities, DisplayValues, Statuses>;

inline const char* HandlerOf(const FieldValue& value) {
    constexpr const char* kHandlers[] = {kVelocityHandler, kDisplayValuesHandler, kStatusHandler};
    return kHandlers[value.index()];
}

inline std::string Text(const FieldValue& value, const std::string& text) {
    return std::string{HandlerOf(value)} + ": " + text;
}

// Longer than any test runs: only an answer or a stop ends a wait.
constexpr auto kUnbounded = std::chrono::hours{1};

class ProgrammingPreconditionsTest : public ::testing::Test {
  protected:
    void Connect() { m_preconditions = ConnectPreconditions(m_peers, m_log); }
    // Preconditions that wait for the pre-condition service at most the bound, and behind an
    // unanswered call at most the grace.
    void ConnectWithin(std::chrono::steady_clock::duration bound,
                       std::chrono::steady_clock::duration queueGrace =
                           tavri::diag::ProgrammingPreconditionsImpl::kDefaultQueueGrace) {
        m_preconditions = ConnectPreconditions(m_peers, m_log, m_waits, bound, queueGrace);
    }

    void Send(const FieldValue& value) {
        switch (value.index()) {
            case 0:
                m_peers.chassis.SetVelocity(std::get<Velocities>(value));
                break;
            case 1:
                m_peers.powertrain.SetDisplayValues(std::get<DisplayValues>(value));
                break;
            default:
                m_peers.powertrain.SetStatus(std::get<Statuses>(value));
                break;
        }
    }

    // Sends the value twice and waits until the field's handler has written `lines` lines for
    // each. The handler calls of one field never overlap, so the first call's result is stored
    // by then, and the second call stores the same.
    void DeliverTwice(const FieldValue& value, std::size_t lines) {
        const auto before = CountLines(m_log, HandlerOf(value));
        Send(value);
        Send(value);
        ASSERT_TRUE(WaitForLines(m_log, HandlerOf(value), before + 2 * lines));
    }

    // The condition that the field decides.
    bool ConditionOf(const FieldValue& value) const {
        switch (value.index()) {
            case 0:
                return m_preconditions->GetVelocityPrecondition();
            case 1:
                return m_preconditions->PowertrainActivePrecondition();
            default:
                return m_preconditions->PowertrainAndPropulsionStatePrecondition();
        }
    }

    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
    VehiclePeers m_peers;
    tavri::tools::PeerWaits m_waits;
    std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> m_preconditions;
};

inline const Velocities kMoving{LogicalVelocity(600)};
inline const Velocities kSlow{LogicalVelocity(100)};
inline const Velocities kNoVelocity{LogicalVelocity(0xFFFD)};
inline const DisplayValues kActive{PowertrainActive(true)};
inline const DisplayValues kInactive{PowertrainActive(false)};
inline const Statuses kPropelling{PropulsionState(1)};
inline const Statuses kAtRest{PropulsionState(0)};

}  // namespace tdia::test::programming_preconditions

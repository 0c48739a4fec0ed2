// The tests of the eight counter-reset routines: the table of routines, their calls with raw
// request bytes, and a fixture with a runtime of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "services/routines/counter_reset_routines.hpp"
#include "support/com_support.hpp"

namespace tdia::test::counter_reset_routines {

namespace diag = zul::services::diag;
using px::dm::types::MetaInfoType;
using Bytes = std::vector<std::uint8_t>;
namespace reply_code = px::com::someip::reply_code;

constexpr std::uint16_t kCancel = 0;
constexpr std::uint16_t kRequestResults = 1;
constexpr std::uint16_t kStart = 2;
constexpr std::uint16_t kStop = 3;

using Routine = tdia::test::ServiceUnderTest;

template <class Implementation>
inline Routine Row(const char* implementation) {
    return tdia::test::MakeServiceUnderTest<Implementation>(implementation);
}

inline std::vector<Routine> Routines() {
    // clang-format off
    return {
        Row<diag::r_0f03::RoutineService_SecResetCounterFirewallAndEthernetPortStatistics_impl>("RoutineService_SecResetCounterFirewallAndEthernetPortStatistics_impl"),
        Row<diag::r_b118::RoutineService_ResetCounterInvalidSomeipSdSubscriptions_impl>("RoutineService_ResetCounterInvalidSomeipSdSubscriptions_impl"),
        Row<diag::r_b119::RoutineService_ResetCounterInvalidSomeipSdMessages_impl>("RoutineService_ResetCounterInvalidSomeipSdMessages_impl"),
        Row<diag::r_b11a::RoutineService_ResetCounterInvalidSomeipMessages_impl>("RoutineService_ResetCounterInvalidSomeipMessages_impl"),
        Row<diag::r_b11b::RoutineService_ResetCounterInvalidSomeipMessagesMethodId_impl>("RoutineService_ResetCounterInvalidSomeipMessagesMethodId_impl"),
        Row<diag::r_b11c::RoutineService_ResetCounterInvalidSomeipMessagesServiceId_impl>("RoutineService_ResetCounterInvalidSomeipMessagesServiceId_impl"),
        Row<diag::r_b11d::RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersion_impl>("RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersion_impl"),
        Row<diag::r_b11e::RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersion_impl>("RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersion_impl"),
    };
    // clang-format on
}

inline Bytes Meta(const MetaInfoType& meta) {
    return px::com::someip::serialization::encode(meta);
}

inline const MetaInfoType kTesterMeta{{"source", "tester"}, {"sid", "31"}};

class CounterResetRoutineTest : public ::testing::TestWithParam<Routine> {
  protected:
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

}  // namespace tdia::test::counter_reset_routines

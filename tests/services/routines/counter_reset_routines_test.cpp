// The eight counter-reset routines as the Diagnostic Manager runs them: raw request bytes on the
// in-process runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "services/routines/counter_reset_routines.hpp"
#include "support/com_support.hpp"
#include "support/echo_support.hpp"

namespace {

namespace diag = zul::services::diag;
using px::dm::types::MetaInfoType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
namespace reply_code = px::com::someip::reply_code;

constexpr std::uint16_t kCancel = 0;
constexpr std::uint16_t kRequestResults = 1;
constexpr std::uint16_t kStart = 2;
constexpr std::uint16_t kStop = 3;

using Routine = tdia::test::ServiceUnderTest;

template <class Implementation>
Routine Row(const char* implementation) {
    return tdia::test::MakeServiceUnderTest<Implementation>(implementation);
}

std::vector<Routine> Routines() {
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

Bytes Meta(const MetaInfoType& meta) {
    return px::com::someip::serialization::encode(meta);
}

const MetaInfoType kTesterMeta{{"source", "tester"}, {"sid", "31"}};

class CounterResetRoutineTest : public ::testing::TestWithParam<Routine> {
  protected:
    ara::log::LogCapture m_log;
    px::com::runtime::Component_singleton m_runtime{false, ""};
};

TEST_P(CounterResetRoutineTest, StartStopAndCancelAnswerAnEmptyPayloadInAnyOrder) {
    const auto& routine = GetParam();
    const auto service = routine.offer();
    const std::uint16_t order[] = {kStop, kCancel, kStart, kStart, kStop, kStop, kCancel, kStart};
    bool withEntries = false;
    for (const auto method : order) {
        const auto reply = routine.call(method, Meta(withEntries ? kTesterMeta : MetaInfoType{}));
        EXPECT_EQ(reply.code, reply_code::kOk) << "method " << method;
        EXPECT_THAT(reply.payload, IsEmpty()) << "method " << method;
        withEntries = !withEntries;
    }
}

TEST_P(CounterResetRoutineTest, RequestResultsAnswersExactlyOneByteWithOrWithoutStart) {
    const auto& routine = GetParam();
    const auto service = routine.offer();
    const auto before = routine.call(kRequestResults, Meta({}));
    EXPECT_EQ(before.code, reply_code::kOk);
    EXPECT_THAT(before.payload, ElementsAre(0x00));

    ASSERT_EQ(routine.call(kStart, Meta({})).code, reply_code::kOk);
    for (const auto& meta : {MetaInfoType{}, kTesterMeta}) {
        const auto after = routine.call(kRequestResults, Meta(meta));
        EXPECT_EQ(after.code, reply_code::kOk);
        EXPECT_EQ(after.payload, before.payload);
    }
}

TEST_P(CounterResetRoutineTest, EveryTextGoesToStandardOutputAndThenToTheInfoLog) {
    const auto& routine = GetParam();
    ::testing::internal::CaptureStdout();
    auto service = routine.offer();
    for (const auto method : {kStart, kStop, kCancel, kRequestResults}) {
        ASSERT_EQ(routine.call(method, Meta({})).code, reply_code::kOk);
    }
    service.reset();

    std::vector<std::string> lines;
    for (const char* word :
         {"CONSTRUCTOR", "Start", "Stop", "Cancel", "RequestResults", "DESTRUCTOR"}) {
        lines.push_back(routine.implementation + ": " + word);
    }
    tdia::test::ExpectEchoed(::testing::internal::GetCapturedStdout(), m_log, lines);
}

TEST_P(CounterResetRoutineTest, ParallelRequestResultsBothReceiveCompleteReplies) {
    const auto& routine = GetParam();
    const auto service = routine.offer();
    auto first = std::async(std::launch::async,
                            [&routine] { return routine.call(kRequestResults, Meta({})); });
    auto second = std::async(std::launch::async, [&routine] {
        return routine.call(kRequestResults, Meta(kTesterMeta));
    });
    for (auto* reply : {&first, &second}) {
        const auto result = reply->get();
        EXPECT_EQ(result.code, reply_code::kOk);
        EXPECT_THAT(result.payload, ElementsAre(0x00));
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, CounterResetRoutineTest, ::testing::ValuesIn(Routines()),
                         [](const auto& row) { return row.param.implementation; });

}  // namespace

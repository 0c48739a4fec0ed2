// The UDS server's rules as tables of literal bytes: the checks before a service's handler and
// their order, the answer while a request runs, and which final responses reach the tester and
// how service validation hears of them.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "config.hpp"
#include "uds/response_rules.hpp"
#include "uds/services.hpp"

namespace {

namespace uds = tdia::dm::uds;
using Bytes = std::vector<std::uint8_t>;
using tdia::dm::Ending;

// Security level 3 in sessions 2 and 3; ECU reset 1 and 3 in sessions 1 and 3; communication
// control in session 3 only; DTC setting in sessions 2 and 3.
const char* const kConfig = R"({
    "uds": {"security_access": {"service": "s", "instance": "1", "level": 3, "sessions": [2, 3]},
            "ecu_reset_types": [1, 3], "ecu_reset_sessions": [1, 3],
            "communication_control_sessions": [3], "control_dtc_setting_sessions": [2, 3],
            "max_dids_per_request": 2}
})";

struct ScreenCase {
    const char* name;
    Bytes request;
    std::uint8_t session;
    std::uint8_t nrc;  // 0: on to the service's handler
};

void PrintTo(const ScreenCase& c, std::ostream* out) {
    *out << c.name;
}

class UdsScreen : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(UdsScreen, ChecksComeInTodaysOrder) {
    const uds::Services services{tdia::dm::ParseConfig(kConfig)};
    const auto& c = GetParam();
    const auto screened = services.Screen(c.request.data(), c.request.size(), c.session);
    EXPECT_EQ(screened.nrc, c.nrc);
    if (c.nrc == 0) {
        ASSERT_NE(screened.service, nullptr);
        EXPECT_EQ(screened.service->id, c.request[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdsScreen,
    ::testing::Values(
        ScreenCase{"NotServed", {0x2E, 0xF1, 0x90, 0x00}, 1, 0x11},
        ScreenCase{"NotServedShort", {0xAA}, 1, 0x11},
        // The form is checked before the sub-function and the session.
        ScreenCase{"SecurityAloneIsShort", {0x27}, 1, 0x13},
        ScreenCase{"CommunicationControlAloneIsShort", {0x28}, 1, 0x13},
        ScreenCase{"DtcSettingAloneIsShort", {0x85}, 1, 0x13},
        ScreenCase{"SessionTooLongBeforeSubFunction", {0x10, 0x05, 0x00}, 1, 0x13},
        ScreenCase{"ReadThreeDidsOverTheLimit", {0x22, 1, 1, 1, 2, 1, 3}, 1, 0x13},
        ScreenCase{"DtcInformationUnknownReport", {0x19, 0x42}, 1, 0x12},
        // The sub-function before the session.
        ScreenCase{"SessionUnknown", {0x10, 0x05}, 1, 0x12},
        ScreenCase{"SessionExtended", {0x10, 0x03}, 1, 0},
        ScreenCase{"SecurityOtherLevel", {0x27, 0x05}, 1, 0x12},
        ScreenCase{"SecurityInDefaultSession", {0x27, 0x03}, 1, 0x7F},
        ScreenCase{"SecuritySeed", {0x27, 0x03}, 2, 0},
        ScreenCase{"SecurityKeySuppressed", {0x27, 0x84, 0x01}, 3, 0},
        ScreenCase{"ResetTypeNotConfigured", {0x11, 0x02}, 3, 0x12},
        ScreenCase{"ResetNotInSession", {0x11, 0x01}, 2, 0x7F},
        ScreenCase{"Reset", {0x11, 0x03}, 1, 0},
        ScreenCase{"CommunicationControlUnknown", {0x28, 0x04, 0x01}, 3, 0x12},
        ScreenCase{"CommunicationControlNotInSession", {0x28, 0x03, 0x01}, 2, 0x7F},
        // The communication type is the service's own check.
        ScreenCase{"CommunicationControlNoType", {0x28, 0x03, 0x00}, 3, 0},
        ScreenCase{"DtcSettingUnknown", {0x85, 0x03}, 1, 0x12},
        ScreenCase{"DtcSettingInDefaultSession", {0x85, 0x02}, 1, 0x7F},
        ScreenCase{"TesterPresentOtherSub", {0x3E, 0x01}, 1, 0x12},
        ScreenCase{"TesterPresentSuppressed", {0x3E, 0x80}, 2, 0},
        ScreenCase{"RoutineUnknownStep", {0x31, 0x04, 0x02, 0x03}, 1, 0x12},
        // Session and security of a routine or data identifier are its service's checks.
        ScreenCase{"RoutineStart", {0x31, 0x01, 0x02, 0x03}, 1, 0},
        ScreenCase{"ReadTwoDids", {0x22, 0xF1, 0x90, 0x01, 0xA6}, 1, 0},
        ScreenCase{"ClearAll", {0x14, 0xFF, 0xFF, 0xFF}, 1, 0},
        ScreenCase{"ExtendedData", {0x19, 0x06, 0x00, 0x30, 0x10, 0xFF}, 1, 0}),
    [](const auto& row) { return std::string{row.param.name}; });

TEST(UdsWhileBusy, OnlySuppressedTesterPresentGoesUnanswered) {
    const struct {
        Bytes request;
        std::optional<Bytes> answer;
    } cases[] = {
        {{0x3E, 0x80}, std::nullopt},
        {{0x3E, 0x00}, Bytes{0x7F, 0x3E, 0x21}},
        {{0x22, 0xF1, 0x90}, Bytes{0x7F, 0x22, 0x21}},
        {{0x27}, Bytes{0x7F, 0x27, 0x21}},
        {{0xAA, 0x01}, Bytes{0x7F, 0xAA, 0x21}},
    };
    for (const auto& c : cases) {
        const auto decoded = uds::DecodeRequest(c.request.data(), c.request.size(), 16);
        EXPECT_EQ(uds::WhileBusy(c.request[0], decoded), c.answer)
            << testing::PrintToString(c.request);
    }
}

// What the tester gets of a final response to a request for service 0x22, and how service
// validation hears of its end.
TEST(UdsFinal, WhatTheTesterGetsAndValidationHears) {
    constexpr int kSuppress = 1;
    constexpr int kFunctional = 2;
    constexpr int kPendingSent = 4;
    constexpr int kCancelled = 8;
    Bytes largest(4095, 0x00);
    largest[0] = 0x62;
    Bytes tooLong(4096, 0x00);
    tooLong[0] = 0x62;
    const std::optional<Bytes> nothing;
    const struct {
        const char* name;
        Bytes response;
        int flags;
        std::optional<Bytes> sent;
        Ending ending;
    } cases[] = {
        {"Positive", {0x62, 0xF1, 0x90, 0x01}, 0, Bytes{0x62, 0xF1, 0x90, 0x01}, Ending::kPositive},
        {"PositiveSuppressed", {0x7E, 0x00}, kSuppress, nothing, Ending::kPositiveSuppressed},
        // After a response pending the tester waits for the final response.
        {"SuppressedAfterPending",
         {0x71, 0x01, 0x02, 0x03},
         kSuppress | kPendingSent,
         Bytes{0x71, 0x01, 0x02, 0x03},
         Ending::kPositive},
        {"NegativeNotSuppressed",
         {0x7F, 0x22, 0x22},
         kSuppress,
         Bytes{0x7F, 0x22, 0x22},
         Ending::kNegative},
        {"FunctionalOutOfRange",
         {0x7F, 0x22, 0x31},
         kFunctional,
         nothing,
         Ending::kNegativeSuppressed},
        {"FunctionalNotSupported",
         {0x7F, 0xAA, 0x11},
         kFunctional,
         nothing,
         Ending::kNegativeSuppressed},
        {"FunctionalSubFunction",
         {0x7F, 0x10, 0x12},
         kFunctional,
         nothing,
         Ending::kNegativeSuppressed},
        {"FunctionalSubFunctionInSession",
         {0x7F, 0x19, 0x7E},
         kFunctional,
         nothing,
         Ending::kNegativeSuppressed},
        {"FunctionalNotInSession",
         {0x7F, 0x31, 0x7F},
         kFunctional,
         nothing,
         Ending::kNegativeSuppressed},
        {"FunctionalConditions",
         {0x7F, 0x22, 0x22},
         kFunctional,
         Bytes{0x7F, 0x22, 0x22},
         Ending::kNegative},
        {"FunctionalSecurity",
         {0x7F, 0x27, 0x33},
         kFunctional,
         Bytes{0x7F, 0x27, 0x33},
         Ending::kNegative},
        {"PhysicalOutOfRange", {0x7F, 0x22, 0x31}, 0, Bytes{0x7F, 0x22, 0x31}, Ending::kNegative},
        {"FunctionalPositive",
         {0x62, 0xF1, 0xB6, 0x00},
         kFunctional,
         Bytes{0x62, 0xF1, 0xB6, 0x00},
         Ending::kPositive},
        {"LargestPositive", largest, 0, largest, Ending::kPositive},
        // Too long for a message: response too long, still a positive end for validation.
        {"PositiveTooLong", tooLong, 0, Bytes{0x7F, 0x22, 0x14}, Ending::kPositive},
        {"SuppressedTooLong", tooLong, kSuppress, nothing, Ending::kPositiveSuppressed},
        {"Cancelled",
         {0x7F, 0x22, 0x22},
         kPendingSent | kCancelled,
         Bytes{0x7F, 0x22, 0x22},
         Ending::kCancelled},
    };
    for (const auto& c : cases) {
        const auto answer = uds::Final(c.response, 0x22, (c.flags & kSuppress) != 0,
                                       (c.flags & kFunctional) != 0, (c.flags & kPendingSent) != 0);
        EXPECT_EQ(answer.send ? std::optional<Bytes>{answer.response} : nothing, c.sent) << c.name;
        EXPECT_EQ(uds::EndingOf(answer, (c.flags & kCancelled) != 0), c.ending) << c.name;
    }
}

}  // namespace

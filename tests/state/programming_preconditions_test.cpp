// The programming preconditions against simulated chassis, powertrain and pre-condition services
// in a peer process: the rules of each cached condition, the pre-condition service's verdicts and
// failures, and what happens when services come and go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ara/log/capture.h"
#include "programming_preconditions_fixture.hpp"
#include "px/com/exceptions.h"
#include "px/com/runtime/component_singleton.h"
#include "state/preconditions_support.hpp"
#include "state/programming_preconditions.hpp"
#include "state/vehicle_peers.hpp"
#include "support/log_lines.hpp"
#include "support/wait.hpp"

namespace {

using namespace tdia::test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace tdia::test::programming_preconditions;

// ---- The rules of the cached conditions ----

struct RuleCase {
    std::string name;
    // Received first, answered by the handler with one line; none: the condition starts without
    // data.
    std::optional<FieldValue> before;
    FieldValue value;
    bool expected;
    // The handler's lines for value.
    std::vector<LogLine> lines;
};

void PrintTo(const RuleCase& rule, std::ostream* out) {
    *out << rule.name;
}

LogLine VelocityLine(const std::string& text, const std::string& value) {
    return Info(Text(Velocities{}, text), value);
}
LogLine NoVelocityData(const char* typeAvailable, const char* logicalAvailable) {
    return Info(Text(Velocities{}, "no data,  ValueTypeAvail: "), typeAvailable,
                ", LogicalValueAvail: ", logicalAvailable);
}
LogLine NotAvailable(const FieldValue& field, const char* available, const char* size) {
    return Info(Text(field, "not available, service: "), available, ", size: ", size);
}
LogLine NoElement(const FieldValue& field, const char* available) {
    return Info(Text(field, "no data of elementId, availability: "), available);
}
LogLine ActiveValue(const char* value) {
    return Info(Text(DisplayValues{}, "isPowertrainActive value ="), "true", value);
}

std::vector<RuleCase> RuleCases() {
    const auto velocity = [](const char* logical) { return VelocityLine("Velocity =", logical); };
    return {
        {"Velocity500IsFulfilled",
         kMoving,
         Velocities{LogicalVelocity(500)},
         true,
         {velocity("500")}},
        {"Velocity501IsNotFulfilled",
         kSlow,
         Velocities{LogicalVelocity(501)},
         false,
         {velocity("501")}},
        {"Velocity0xFFFCIsValidAndNotFulfilled",
         kSlow,
         Velocities{LogicalVelocity(0xFFFC)},
         false,
         {velocity("65532")}},
        {"Velocity0xFFFDIsInvalid",
         kMoving,
         Velocities{LogicalVelocity(0xFFFD)},
         true,
         {velocity("65533")}},
        {"ValueType3WithoutLogicalVelocityIsInvalid",
         kMoving,
         Velocities{Velocity(3U, {})},
         true,
         {NoVelocityData("true", "false"), VelocityLine("meanVelocityValueType = ", "3")}},
        {"ValueType4KeepsANotFulfilledCondition",
         kMoving,
         Velocities{Velocity(4U, 100U, 12.5F)},
         false,
         {NoVelocityData("true", "true"), VelocityLine("meanVelocityValueType = ", "4"),
          VelocityLine("LogicalVelocity =", "100"), VelocityLine("PhisicalVelocity =", "12.5"),
          Info(Text(Velocities{}, "PhysicalVelocityReceived"))}},
        {"ValueType4KeepsAnInvalidCondition",
         kNoVelocity,
         Velocities{Velocity(4U, {}, 3.5F)},
         true,
         {NoVelocityData("true", "false"), VelocityLine("meanVelocityValueType = ", "4"),
          VelocityLine("PhisicalVelocity =", "3.5"),
          Info(Text(Velocities{}, "PhysicalVelocityReceived"))}},
        {"ValueType4AloneKeepsAFulfilledCondition",
         kSlow,
         Velocities{Velocity(4U, {})},
         true,
         {NoVelocityData("true", "false"), VelocityLine("meanVelocityValueType = ", "4"),
          Info(Text(Velocities{}, "PhysicalVelocityReceived"))}},
        {"OtherValueTypeIsInvalid",
         kMoving,
         Velocities{Velocity(5U, 100U)},
         true,
         {NoVelocityData("true", "true"), VelocityLine("meanVelocityValueType = ", "5"),
          VelocityLine("LogicalVelocity =", "100")}},
        {"NoValueTypeIsInvalid",
         kMoving,
         Velocities{Velocity({}, 100U, 1.5F)},
         true,
         {NoVelocityData("false", "true"), VelocityLine("LogicalVelocity =", "100"),
          VelocityLine("PhisicalVelocity =", "1.5")}},
        {"OnlyTheLastVelocityRecordCounts",
         kSlow,
         Velocities{LogicalVelocity(0), LogicalVelocity(700)},
         false,
         {velocity("700")}},
        {"ElementIdZeroInTheLastVelocityRecordIsInvalid",
         kMoving,
         Velocities{LogicalVelocity(600), Velocity(3U, 600U, {}, 0U)},
         true,
         {NoElement(Velocities{}, "true")}},
        {"VelocityWithoutElementIdIsInvalid",
         kMoving,
         Velocities{Velocity(3U, 100U, {}, {})},
         true,
         {NoElement(Velocities{}, "false")}},
        {"EmptyVelocityFieldIsInvalid",
         kMoving,
         Velocities{},
         true,
         {NotAvailable(Velocities{}, "true", "0")}},

        {"PowertrainActiveIsNotFulfilled",
         kInactive,
         DisplayValues{PowertrainActive(true)},
         false,
         {ActiveValue("true")}},
        {"PowertrainInactiveIsFulfilled",
         kActive,
         DisplayValues{PowertrainActive(false)},
         true,
         {ActiveValue("false")}},
        {"PowertrainActiveAbsentIsInvalid",
         kActive,
         DisplayValues{PowertrainActive({})},
         true,
         {Info(Text(DisplayValues{}, "no valid value of isPowertrainActive available"))}},
        {"OnlyTheLastDisplayValuesRecordCounts",
         kActive,
         DisplayValues{PowertrainActive(true), PowertrainActive(false)},
         true,
         {ActiveValue("false")}},
        {"DisplayValuesWithElementIdZeroAreInvalid",
         kActive,
         DisplayValues{PowertrainActive(true, 0U)},
         true,
         {NoElement(DisplayValues{}, "true")}},
        {"EmptyDisplayValuesAreInvalid",
         kActive,
         DisplayValues{},
         true,
         {NotAvailable(DisplayValues{}, "true", "0")}},

        {"PropulsionState0IsFulfilled",
         kPropelling,
         Statuses{PropulsionState(0)},
         true,
         {Info(Text(Statuses{}, "powertrainAndPropulsionState is 0"))}},
        {"PropulsionState1IsNotFulfilled",
         kAtRest,
         Statuses{PropulsionState(1)},
         false,
         {Info(Text(Statuses{}, "powertrainAndPropulsionState value ="), "1")}},
        {"PropulsionStateAbsentIsInvalid",
         kPropelling,
         Statuses{PropulsionState({})},
         true,
         {Info(Text(Statuses{}, "no valid value of powertrainAndPropulsionState available"))}},
        {"OnlyTheLastStatusRecordCounts",
         kAtRest,
         Statuses{PropulsionState(0), PropulsionState(7)},
         false,
         {Info(Text(Statuses{}, "powertrainAndPropulsionState value ="), "7")}},
        {"StatusWithoutElementIdIsInvalid",
         kPropelling,
         Statuses{PropulsionState(1, {})},
         true,
         {NoElement(Statuses{}, "false")}},
    };
}

class ConditionRuleTest : public ProgrammingPreconditionsTest,
                          public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ConditionRuleTest, TheLastRecordDecidesTheConditionAndIsLogged) {
    const auto& rule = GetParam();
    m_peers.chassis.Offer();
    m_peers.powertrain.Offer();
    Connect();
    if (rule.before) {
        DeliverTwice(*rule.before, 1);
        m_log.Clear();
    }
    DeliverTwice(rule.value, rule.lines.size());

    EXPECT_EQ(ConditionOf(rule.value), rule.expected);
    auto twice = rule.lines;
    twice.insert(twice.end(), rule.lines.begin(), rule.lines.end());
    EXPECT_THAT(LinesOf(m_log, HandlerOf(rule.value)), ElementsAreArray(twice));
}

INSTANTIATE_TEST_SUITE_P(Rules, ConditionRuleTest, ::testing::ValuesIn(RuleCases()),
                         [](const auto& row) { return row.param.name; });

TEST_F(ProgrammingPreconditionsTest, WithNothingOfferedEveryConditionAndProgrammingAreAllowed) {
    auto preconditions = std::make_shared<tavri::diag::ProgrammingPreconditionsImpl>();
    for (const char* handler : {kVelocityHandler, kDisplayValuesHandler, kStatusHandler}) {
        ASSERT_TRUE(WaitForLines(m_log, handler, 1));
        EXPECT_THAT(LinesOf(m_log, handler),
                    ElementsAre(Info(std::string{handler} + ": not available, service: ", "false",
                                     ", size: ", "0")));
    }
    // The availability travels as a boolean, not as its text.
    for (const auto& message : m_log.Messages()) {
        if (message.arguments.size() == 4) {
            EXPECT_TRUE(std::holds_alternative<bool>(message.arguments[1])) << message.Text();
        }
    }
    m_log.Clear();

    EXPECT_TRUE(preconditions->GetVelocityPrecondition());
    EXPECT_TRUE(preconditions->PowertrainActivePrecondition());
    EXPECT_TRUE(preconditions->PowertrainAndPropulsionStatePrecondition());
    EXPECT_TRUE(preconditions->GetProgPrecond());
    EXPECT_TRUE(preconditions->ECUProgrammingAllowed());
    const LogLine notAvailable =
        Info(std::string{kGetProgPrecond} + ": ProgrammingPreCondition service is not available");
    EXPECT_THAT(DefaultContextLines(m_log), ElementsAre(notAvailable, notAvailable));
}

TEST_F(ProgrammingPreconditionsTest, ALostServiceMakesItsConditionsCountAsMetUntilItReturns) {
    m_peers.chassis.Offer();
    m_peers.powertrain.Offer();
    Connect();
    DeliverTwice(kMoving, 1);
    DeliverTwice(kActive, 1);
    DeliverTwice(kPropelling, 1);
    ASSERT_FALSE(m_preconditions->GetVelocityPrecondition());
    ASSERT_FALSE(m_preconditions->PowertrainActivePrecondition());
    ASSERT_FALSE(m_preconditions->PowertrainAndPropulsionStatePrecondition());
    m_log.Clear();

    m_peers.chassis.Withdraw();
    EXPECT_TRUE(WaitUntil([&] { return m_preconditions->GetVelocityPrecondition(); }));
    EXPECT_THAT(LinesOf(m_log, kVelocityHandler),
                ElementsAre(NotAvailable(Velocities{}, "false", "0")));
    EXPECT_FALSE(m_preconditions->PowertrainActivePrecondition());
    EXPECT_FALSE(m_preconditions->PowertrainAndPropulsionStatePrecondition());

    m_peers.powertrain.Withdraw();
    EXPECT_TRUE(WaitUntil([&] {
        return m_preconditions->PowertrainActivePrecondition() &&
               m_preconditions->PowertrainAndPropulsionStatePrecondition();
    }));
    EXPECT_THAT(LinesOf(m_log, kDisplayValuesHandler),
                ElementsAre(NotAvailable(DisplayValues{}, "false", "0")));
    EXPECT_THAT(LinesOf(m_log, kStatusHandler),
                ElementsAre(NotAvailable(Statuses{}, "false", "0")));

    // Back again, the service sends its current value to the new subscription.
    m_peers.chassis.Offer();
    EXPECT_TRUE(WaitUntil([&] { return !m_preconditions->GetVelocityPrecondition(); }));
}

// ---- The pre-condition service ----

struct StatusCase {
    std::uint8_t status;
    bool allowed;
};

void PrintTo(const StatusCase& row, std::ostream* out) {
    *out << "status " << static_cast<int>(row.status);
}

class PreConditionStatusTest : public ProgrammingPreconditionsTest,
                               public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PreConditionStatusTest, OnlyStatus2ForbidsProgramming) {
    const auto& status = GetParam();
    m_peers.OfferAll();
    Connect();
    m_peers.precondition.Answer(Reply::kStatus, status.status);

    EXPECT_EQ(m_preconditions->GetProgPrecond(), status.allowed);
    EXPECT_EQ(m_peers.precondition.Calls(), 1U);
    const std::string verdict = status.allowed ? "allowed" : "not allowed";
    EXPECT_THAT(DefaultContextLines(m_log),
                ElementsAre(Info(
                    std::string{kGetProgPrecond} + ": ProgPreCond is " + verdict + ", status = ",
                    std::to_string(status.status))));
}

INSTANTIATE_TEST_SUITE_P(Statuses, PreConditionStatusTest,
                         ::testing::Values(StatusCase{0, true}, StatusCase{1, true},
                                           StatusCase{2, false}, StatusCase{3, true},
                                           StatusCase{255, true}),
                         [](const auto& row) {
                             return "Status" + std::to_string(row.param.status);
                         });

struct TransportCase {
    std::string name;
    Reply reply;
    std::string error;  // what the platform reports
};

void PrintTo(const TransportCase& row, std::ostream* out) {
    *out << row.name;
}

class PreConditionTransportTest : public ProgrammingPreconditionsTest,
                                  public ::testing::WithParamInterface<TransportCase> {};

TEST_P(PreConditionTransportTest, AFailedCallAllowsProgrammingWithAnErrorLine) {
    m_peers.OfferAll();
    Connect();
    m_peers.precondition.Answer(GetParam().reply, 2);

    EXPECT_TRUE(m_preconditions->GetProgPrecond());
    EXPECT_THAT(DefaultContextLines(m_log),
                ElementsAre(Error({std::string{kGetProgPrecond} + ":",
                                   "Calling GetPreCondition() on ProgrammingPreConditionProxy "
                                   "failed with error:",
                                   GetParam().error})));

    // The lock is free again: the next call is made and answered.
    m_peers.precondition.Answer(Reply::kStatus, 2);
    EXPECT_FALSE(m_preconditions->GetProgPrecond());
    EXPECT_EQ(m_peers.precondition.Calls(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Failures, PreConditionTransportTest,
                         ::testing::Values(TransportCase{"HandlerThrows", Reply::kHandlerThrows,
                                                         "the call failed with reply code 128"},
                                           TransportCase{"ErrorWithoutPayload",
                                                         Reply::kErrorWithoutPayload,
                                                         "the call failed with reply code 1"}),
                         [](const auto& row) { return row.param.name; });

TEST_F(ProgrammingPreconditionsTest, TheServicesApplicationErrorReachesTheCaller) {
    m_peers.OfferAll();
    Connect();
    m_peers.precondition.Answer(Reply::kServiceFailed, 5);

    try {
        m_preconditions->ECUProgrammingAllowed();
        ADD_FAILURE() << "no exception";
    } catch (const ServiceFailed& error) {
        EXPECT_EQ(static_cast<int>(error.status()), 5);
        EXPECT_STREQ(error.what(), "ProgrammingPreCondition::ServiceFailed::1");
    }
    EXPECT_THAT(DefaultContextLines(m_log), IsEmpty());

    // The lock is free again.
    m_peers.precondition.Answer(Reply::kStatus, 0);
    EXPECT_TRUE(m_preconditions->GetProgPrecond());
}

// A service that leaves one call unanswered, still offered, then answers every later call with
// 2: the call given up does not allow programming, and the next check asks again and hears the
// refusal.
TEST_F(ProgrammingPreconditionsTest, ACallNotAnsweredInTimeIsNotAllowedAndTheNextCheckAsksAgain) {
    m_peers.OfferAll();
    // Long enough for an answer on a loaded machine: only the held call uses it up.
    ConnectWithin(std::chrono::seconds{1});
    m_peers.precondition.Answer(Reply::kHold);
    const LogLine timedOut = Error({std::string{kGetProgPrecond} + ":",
                                    "Calling GetPreCondition() on ProgrammingPreConditionProxy "
                                    "failed with error:",
                                    "the call timed out: no answer within the time allowed"});

    EXPECT_FALSE(m_preconditions->GetProgPrecond());
    EXPECT_EQ(m_peers.precondition.Calls(), 1U);
    EXPECT_THAT(DefaultContextLines(m_log), ElementsAre(timedOut));

    m_peers.precondition.Answer(Reply::kStatus, 2);
    m_log.Clear();
    EXPECT_FALSE(m_preconditions->ECUProgrammingAllowed());
    EXPECT_EQ(m_peers.precondition.Calls(), 2U);
    EXPECT_THAT(
        DefaultContextLines(m_log),
        ElementsAre(
            Info(std::string{kGetProgPrecond} + ": ProgPreCond is not allowed, status = ", "2")));
    // The first call is still unanswered: the service holds it.
    EXPECT_EQ(m_peers.precondition.HeldCalls(), 1U);
}

struct AllowedCase {
    std::string name;
    std::uint8_t status;
    Velocities velocity;
    DisplayValues displayValues;
    Statuses statuses;
    bool allowed;
};

void PrintTo(const AllowedCase& row, std::ostream* out) {
    *out << row.name;
}

class ProgrammingAllowedTest : public ProgrammingPreconditionsTest,
                               public ::testing::WithParamInterface<AllowedCase> {};

TEST_P(ProgrammingAllowedTest, TheServiceIsAskedEveryTimeAndEveryConditionMustHold) {
    const auto& row = GetParam();
    m_peers.OfferAll();
    Connect();
    DeliverTwice(row.velocity, 1);
    DeliverTwice(row.displayValues, 1);
    DeliverTwice(row.statuses, 1);
    m_peers.precondition.Answer(Reply::kStatus, row.status);

    EXPECT_EQ(m_preconditions->ECUProgrammingAllowed(), row.allowed);
    EXPECT_EQ(m_peers.precondition.Calls(), 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, ProgrammingAllowedTest,
    ::testing::Values(AllowedCase{"AllMet", 0, kSlow, kInactive, kAtRest, true},
                      AllowedCase{"ServiceSays2", 2, kSlow, kInactive, kAtRest, false},
                      AllowedCase{"Moving", 0, kMoving, kInactive, kAtRest, false},
                      AllowedCase{"PowertrainActive", 0, kSlow, kActive, kAtRest, false},
                      AllowedCase{"Propelling", 0, kSlow, kInactive, kPropelling, false}),
    [](const auto& row) { return row.param.name; });

TEST_F(ProgrammingPreconditionsTest, EveryNonEmptyInstanceListBuildsTheProxyAfresh) {
    m_peers.OfferAll();
    Connect();
    tdia::peer::ProgrammingPreCondition second{m_peers.process, "2"};
    second.Answer(Reply::kStatus, 2);
    second.Offer();
    m_peers.precondition.Withdraw();

    // The list now holds the second instance only: calls go there once the search has told.
    EXPECT_TRUE(WaitUntil([&] {
        try {
            m_preconditions->GetProgPrecond();
        } catch (const px::com::Service_not_available_exception&) {
        }
        return second.Calls() > 0;
    }));
    EXPECT_FALSE(m_preconditions->GetProgPrecond());
    EXPECT_EQ(m_peers.precondition.Calls(), 0U);

    // An empty list leaves no proxy: the service counts as absent.
    second.Withdraw();
    const std::string notAvailable =
        std::string{kGetProgPrecond} + ": ProgrammingPreCondition service is not available";
    EXPECT_TRUE(WaitUntil([&] {
        try {
            m_preconditions->GetProgPrecond();
        } catch (const px::com::Service_not_available_exception&) {
        }
        return CountLines(m_log, notAvailable) > 0;
    }));
    EXPECT_TRUE(m_preconditions->GetProgPrecond());
}

}  // namespace

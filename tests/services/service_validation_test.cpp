// Service validation as the Diagnostic Manager calls it, with raw request bytes and through the
// generated proxy, over the real programming preconditions and simulated vehicle and
// pre-condition services, with the OBD driving-cycle flag as each test sets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "service_validation_fixture.hpp"
#include "services/service_validation.hpp"
#include "state/preconditions_support.hpp"
#include "state/vehicle_peers.hpp"
#include "support/com_support.hpp"
#include "support/log_lines.hpp"

namespace {

using namespace tdia::test;
using namespace tdia::test::validation;
using px::dm::servicevalidation::ServiceValidation;
using tavri::servicevalidation::ServiceValidationImpl;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;
using Reply = tdia::peer::ProgrammingPreCondition::Reply;
namespace reply_code = px::com::someip::reply_code;
namespace serialization = px::com::someip::serialization;

// Prefix of the Info line that logs each well-formed request; the tests append the request as
// shown, such as "0x10 02", through Info(kRequestLine, row.shown).
const std::string kRequestLine = "ServiceValidationImpl::Validate request: ";
const LogLine kSuccessful = Info("ServiceValidationImpl::Validate successful");
const LogLine kInvalid = Warn("ServiceValidationImpl::Validate failed (invalid requestData)");
const LogLine kNotFulfilled =
    Warn("ServiceValidationImpl::Validate failed (required preconditions are not fulfilled)");
const LogLine kNotChecked = Info(
    "ServiceValidationImpl::checkIfServiceAllowed OBD_Driving_Cycle_InitiallySet is false, so "
    "prog preconditions are not checked");
const LogLine kChecking = Info(
    "ServiceValidationImpl::checkIfServiceAllowed Checking programming preconditions if request "
    "0x10 0x02 is allowed");

// ---- The request's form, with the OBD flag false ----

struct FormCase {
    std::string name;
    // Sent as raw request bytes. Only the first two bytes appear in the request line, as the
    // Session10_02WithMoreBytes row shows.
    Bytes request;
    // The request line's argument; empty for a malformed request.
    std::string shown;
};

// Lets GoogleTest print a failing row by its name rather than by its fields.
void PrintTo(const FormCase& row, std::ostream* out) {
    *out << row.name;
}

class RequestFormTest : public ServiceValidationTest,
                        public ::testing::WithParamInterface<FormCase> {};

TEST_P(RequestFormTest, WithoutTheObdFlagEveryWellFormedRequestPassesWhateverTheVehicle) {
    const auto& row = GetParam();
    // The vehicle {600, true, 1} joins the fields of kMoving, kRunning and kPropelling, and status
    // 2 refuses a session in the conditions table. Every precondition is set to refuse, so any
    // acceptance here comes from the OBD flag being false.
    m_peers.OfferAll();
    OfferValidation();
    ASSERT_TRUE(Drive(m_peers, *m_preconditions, m_log, {600, true, 1}));
    m_peers.precondition.Answer(Reply::kStatus, 2);
    // Clears the lines from offering and driving, so only the lines written by Validate are
    // compared.
    m_log.Clear();

    const auto reply = Validate(row.request);
    // An empty shown text marks a malformed row. Such a request is refused before the request line
    // is logged.
    if (row.shown.empty()) {
        EXPECT_EQ(reply, kMalformed);
        EXPECT_THAT(ValidationLines(), ElementsAre(kInvalid));
    } else {
        EXPECT_EQ(reply, kAccepted);
        EXPECT_THAT(ValidationLines(),
                    ElementsAre(Info(kRequestLine, row.shown), kNotChecked, kSuccessful));
    }
    // With the flag false, the precondition service is never asked, not even for a session
    // request.
    EXPECT_EQ(m_peers.precondition.Calls(), 0U);
}

// The accepted forms are 0x10 02, 0x11 02, 0x28 with any second byte, and 0x85 01 or 02. Any other
// second byte, a lone first byte, an empty request or another service is malformed.
INSTANTIATE_TEST_SUITE_P(
    Forms, RequestFormTest,
    ::testing::Values(
        FormCase{"Session10_02", {0x10, 0x02}, "0x10 02"},
        FormCase{"Session10_02WithMoreBytes", {0x10, 0x02, 0xFF, 0x00}, "0x10 02"},
        FormCase{"Reset11_02", {0x11, 0x02}, "0x11 02"},
        FormCase{"CommunicationControl28_00", {0x28, 0x00}, "0x28 00"},
        FormCase{"CommunicationControl28_03", {0x28, 0x03}, "0x28 03"},
        FormCase{"CommunicationControl28_AB", {0x28, 0xAB}, "0x28 AB"},
        FormCase{"DtcSetting85_01", {0x85, 0x01}, "0x85 01"},
        FormCase{"DtcSetting85_02", {0x85, 0x02}, "0x85 02"}, FormCase{"Empty", {}, ""},
        FormCase{"Session10Alone", {0x10}, ""}, FormCase{"DtcSetting85Alone", {0x85}, ""},
        FormCase{"Session10_01", {0x10, 0x01}, ""}, FormCase{"Session10_03", {0x10, 0x03}, ""},
        FormCase{"Reset11_01", {0x11, 0x01}, ""}, FormCase{"ReadF190", {0x22, 0xF1, 0x90}, ""},
        FormCase{"SecurityAccess27_01", {0x27, 0x01}, ""},
        FormCase{"Routine31_01", {0x31, 0x01}, ""}),
    [](const auto& row) { return row.param.name; });

// ---- The preconditions, with the OBD flag true ----

struct ConditionCase {
    std::string name;
    Vehicle vehicle;
    // How the simulated pre-condition service answers: with a status, by throwing, or with a
    // service error.
    Reply reply;
    // The status the simulated service returns when it answers with kStatus.
    std::uint8_t status;
    Bytes request;
    RawReply expected;
    // How many times the pre-condition service should be called. Only a session request (0x10)
    // asks it, so this is 1 for 0x10 rows and 0 for the rest.
    std::size_t serviceCalls;
};

void PrintTo(const ConditionCase& row, std::ostream* out) {
    *out << row.name;
}

class PreconditionsDecideTest : public ServiceValidationTest,
                                public ::testing::WithParamInterface<ConditionCase> {};

// The table shows which condition blocks which request. Moving blocks all four requests. A running
// powertrain blocks only the session. Propelling blocks the session but not DTC setting. Status 2
// blocks only the session. A throwing service lets the session pass.
TEST_P(PreconditionsDecideTest, TheObdFlagSubmitsTheRequestToItsConditions) {
    const auto& row = GetParam();
    m_peers.OfferAll();
    OfferValidation();
    ASSERT_TRUE(Drive(m_peers, *m_preconditions, m_log, row.vehicle));
    m_peers.precondition.Answer(row.reply, row.status);
    // The flag is set after Drive and Answer, so only the Validate call runs with it true.
    m_obd.Set(true);
    m_log.Clear();

    EXPECT_EQ(Validate(row.request), row.expected);
    EXPECT_EQ(m_peers.precondition.Calls(), row.serviceCalls);
    const auto lines = ValidationLines();
    ASSERT_FALSE(lines.empty());
    // Whatever the conditions decide, the last validation line is the outcome: kSuccessful for an
    // accepted request, kNotFulfilled for a refused one.
    EXPECT_EQ(lines.back(), row.expected == kAccepted ? kSuccessful : kNotFulfilled);
    // Only a session request logs exactly three lines with kChecking second. Other requests log
    // the request line and the outcome, so for them the expression must be false.
    EXPECT_EQ(lines.size() == 3 && lines[1] == kChecking, row.request[0] == 0x10);
}

// Each vehicle differs from kStanding in one field, so each row tests one condition.
const Vehicle kStanding{100, false, 0};
const Vehicle kMoving{600, false, 0};
const Vehicle kRunning{100, true, 0};
const Vehicle kPropelling{100, false, 1};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Conditions, PreconditionsDecideTest,
    ::testing::Values(
        ConditionCase{"StandingAllowsSession", kStanding, Reply::kStatus, 0, {0x10, 0x02}, kAccepted, 1},
        ConditionCase{"MovingRefusesSessionAfterAskingTheService", kMoving, Reply::kStatus, 0, {0x10, 0x02}, kConditionsNotCorrect, 1},
        ConditionCase{"MovingRefusesReset", kMoving, Reply::kStatus, 0, {0x11, 0x02}, kConditionsNotCorrect, 0},
        ConditionCase{"MovingRefusesCommunicationControl", kMoving, Reply::kStatus, 0, {0x28, 0x03}, kConditionsNotCorrect, 0},
        ConditionCase{"MovingRefusesDtcSetting", kMoving, Reply::kStatus, 0, {0x85, 0x01}, kConditionsNotCorrect, 0},
        ConditionCase{"RunningPowertrainRefusesSession", kRunning, Reply::kStatus, 0, {0x10, 0x02}, kConditionsNotCorrect, 1},
        ConditionCase{"RunningPowertrainAllowsReset", kRunning, Reply::kStatus, 0, {0x11, 0x02}, kAccepted, 0},
        ConditionCase{"RunningPowertrainAllowsCommunicationControl", kRunning, Reply::kStatus, 0, {0x28, 0x00}, kAccepted, 0},
        ConditionCase{"PropellingRefusesSession", kPropelling, Reply::kStatus, 0, {0x10, 0x02}, kConditionsNotCorrect, 1},
        ConditionCase{"PropellingAllowsDtcSetting", kPropelling, Reply::kStatus, 0, {0x85, 0x02}, kAccepted, 0},
        ConditionCase{"ServiceSays2RefusesSession", kStanding, Reply::kStatus, 2, {0x10, 0x02}, kConditionsNotCorrect, 1},
        ConditionCase{"ServiceSays2AllowsReset", kStanding, Reply::kStatus, 2, {0x11, 0x02}, kAccepted, 0},
        ConditionCase{"UnreachableServiceAllowsSession", kStanding, Reply::kHandlerThrows, 0, {0x10, 0x02}, kAccepted, 1}),
    [](const auto& row) { return row.param.name; });
// clang-format on

TEST_F(ServiceValidationTest, WithTheObdFlagAMalformedRequestIsStillRefusedAsMalformed) {
    m_peers.OfferAll();
    OfferValidation();
    ASSERT_TRUE(Drive(m_peers, *m_preconditions, m_log, kMoving));
    m_obd.Set(true);
    m_log.Clear();

    // 0x22 is outside the accepted forms. The form check comes before the preconditions, so even a
    // moving vehicle gives kMalformed and the service stays uncalled.
    EXPECT_EQ(Validate({0x22, 0xF1, 0x90}), kMalformed);
    EXPECT_EQ(m_peers.precondition.Calls(), 0U);
    EXPECT_THAT(DefaultContextLines(m_log), ElementsAre(kInvalid));
}

// No peer is offered here. The session check logs that the ProgrammingPreCondition service is not
// available and still passes. The other three requests log only their request line and
// kSuccessful.
TEST_F(ServiceValidationTest, WithNothingAvailableEveryWellFormedRequestPasses) {
    OfferValidation();
    m_obd.Set(true);
    for (const Bytes& request :
         {Bytes{0x10, 0x02}, Bytes{0x11, 0x02}, Bytes{0x28, 0x03}, Bytes{0x85, 0x01}}) {
        EXPECT_EQ(Validate(request), kAccepted);
    }
    EXPECT_THAT(
        DefaultContextLines(m_log),
        ElementsAre(Info(kRequestLine, "0x10 02"), kChecking,
                    Info("ProgrammingPreconditionsImpl::GetProgPrecond: ProgrammingPreCondition "
                         "service is not available"),
                    kSuccessful, Info(kRequestLine, "0x11 02"), kSuccessful,
                    Info(kRequestLine, "0x28 03"), kSuccessful, Info(kRequestLine, "0x85 01"),
                    kSuccessful));
}

TEST_F(ServiceValidationTest, TheServicesApplicationErrorBecomesAnErrorReply) {
    m_peers.OfferAll();
    OfferValidation();
    // No Drive is done here. The service answers every status request with an application error
    // carrying 5.
    m_peers.precondition.Answer(Reply::kServiceFailed, 5);
    m_obd.Set(true);

    EXPECT_EQ(Validate({0x10, 0x02}), (RawReply{reply_code::kHandlerFailed, {}}));
    // The failed call ends Validate after kChecking, with neither a success line nor a
    // not-fulfilled line.
    EXPECT_THAT(DefaultContextLines(m_log), ElementsAre(Info(kRequestLine, "0x10 02"), kChecking));
    // Requests that do not ask the service go on as before.
    EXPECT_EQ(Validate({0x11, 0x02}), kAccepted);
}

// This path goes through the generated proxy instead of raw bytes. A refusal arrives as a
// UDSServiceFailed exception, and the reply code is rebuilt from it.
TEST_F(ServiceValidationTest, TheGeneratedProxyRebuildsTheRefusalCode) {
    m_peers.OfferAll();
    OfferValidation();
    ASSERT_TRUE(Drive(m_peers, *m_preconditions, m_log, kMoving));
    m_obd.Set(true);
    px::dm::servicevalidation::proxy::ServiceValidationProxy proxy{FindOne<ServiceValidation>()};

    // Returns 0 when the future resolves without an exception, otherwise the refusal's code.
    const auto codeOf = [&](const Bytes& request) -> int {
        try {
            proxy.Validate(request, {}).get();
            return 0;
        } catch (const ServiceValidation::UDSServiceFailed& refusal) {
            return static_cast<int>(refusal.code());
        }
    };
    // 0x10 01 is malformed, which yields 0x13. With kMoving and the flag set, 0x28 03 is refused
    // by the conditions, which yields 0x22.
    EXPECT_EQ(codeOf({0x10, 0x01}), 0x13);
    EXPECT_EQ(codeOf({0x28, 0x03}), 0x22);
    m_obd.Set(false);
    // Clearing the flag lets the same request through to a normal result.
    EXPECT_EQ(codeOf({0x28, 0x03}), 0);
}

// ---- Confirmation ----

struct ConfirmationCase {
    std::uint8_t status;
    ara::log::LogLevel level;
    std::string name;
};

void PrintTo(const ConfirmationCase& row, std::ostream* out) {
    *out << row.name;
}

class ConfirmationTest : public ServiceValidationTest,
                         public ::testing::WithParamInterface<ConfirmationCase> {};

// Each named status is acknowledged with a positive reply. Only the level of its log line differs:
// Info for 0 and 2, Warn for the other six.
TEST_P(ConfirmationTest, TheOutcomeIsLoggedByNameAtItsLevel) {
    const auto& row = GetParam();
    OfferValidation();

    EXPECT_EQ(Confirm(row.status), kAccepted);
    EXPECT_THAT(
        DefaultContextLines(m_log),
        ElementsAre(LogLine{row.level, {"ServiceValidationImpl::Confirmation: ", row.name}}));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ConfirmationTest,
    ::testing::Values(ConfirmationCase{0, ara::log::LogLevel::kInfo, "kResPosOk"},
                      ConfirmationCase{1, ara::log::LogLevel::kWarn, "kResPosNotOk"},
                      ConfirmationCase{2, ara::log::LogLevel::kInfo, "kResNegOk"},
                      ConfirmationCase{3, ara::log::LogLevel::kWarn, "kResNegNotOk"},
                      ConfirmationCase{4, ara::log::LogLevel::kWarn, "kResPosSuppressed"},
                      ConfirmationCase{5, ara::log::LogLevel::kWarn, "kResNegSuppressed"},
                      ConfirmationCase{6, ara::log::LogLevel::kWarn, "kCanceled"},
                      ConfirmationCase{7, ara::log::LogLevel::kWarn, "kNoProcessingNoResponse"}),
    [](const auto& row) { return row.param.name; });

TEST_F(ServiceValidationTest, AnUnnamedConfirmationStatusBecomesAnErrorReplyAfterItsText) {
    OfferValidation();
    // 8 and 0xFF fall outside the eight named statuses (0 to 7) and give kHandlerFailed with an
    // empty payload.
    for (const std::uint8_t status : {std::uint8_t{8}, std::uint8_t{0xFF}}) {
        EXPECT_EQ(Confirm(status), (RawReply{reply_code::kHandlerFailed, {}}));
    }
    const LogLine textAlone = Warn("ServiceValidationImpl::Confirmation: ");
    // Each unnamed status still writes the Warn text with no name after it, one line per call.
    EXPECT_THAT(DefaultContextLines(m_log), ElementsAre(textAlone, textAlone));
    // A later named status is confirmed normally, so an unnamed one leaves no state behind.
    EXPECT_EQ(Confirm(0), kAccepted);
}

// ---- Construction ----

TEST_F(ServiceValidationTest, ANullPreconditionsPointerIsRefusedAfterTheConstructorLine) {
    try {
        // The constructor logs its line before checking the pointer. The expected message ends
        // with a space.
        ServiceValidationImpl validation{nullptr, m_obd};
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "ServiceValidationImpl() error: invalid ProgrammingPreconditions ");
    }
    EXPECT_THAT(DefaultContextLines(m_log),
                ElementsAre(Info("ServiceValidationImpl: CONSTRUCTOR")));
}

TEST_F(ServiceValidationTest, ConstructionIsLoggedAndDestructionIsNot) {
    // The fixture's own validation is not offered in this test, so the log holds only the
    // constructor line of this instance.
    m_preconditions = ConnectPreconditions(m_peers, m_log);
    m_validation = std::make_unique<ServiceValidationImpl>(m_preconditions, m_obd);
    // Destroying the instance adds no line, so the only line left is the constructor's.
    m_validation.reset();
    EXPECT_THAT(DefaultContextLines(m_log),
                ElementsAre(Info("ServiceValidationImpl: CONSTRUCTOR")));
}

}  // namespace

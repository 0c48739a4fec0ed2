// Routine 0x0203 as the Diagnostic Manager runs it, with raw request bytes, over the real
// programming preconditions and simulated vehicle and pre-condition services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ara/log/capture.h"
#include "check_programming_preconditions_fixture.hpp"
#include "px/com/runtime/component_singleton.h"
#include "px/com/someip/message.h"
#include "services/routines/check_programming_preconditions.hpp"
#include "state/preconditions_support.hpp"
#include "state/vehicle_peers.hpp"
#include "support/com_support.hpp"
#include "support/log_lines.hpp"

namespace {

using namespace tdia::test;
using namespace tdia::test::check_programming_preconditions;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions;
using zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions_impl;
using Bytes = std::vector<std::uint8_t>;
using Reply = tdia::peer::ProgrammingPreCondition::Reply;
namespace reply_code = px::com::someip::reply_code;

const std::string kName = "RoutineService_CheckProgrammingPreconditions_impl";

// The routine's verdict lines for the codes answered.
std::vector<LogLine> VerdictLines(const Bytes& codes) {
    const auto has = [&](std::uint8_t code) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    return {Info(has(0x81) ? "CPPRG: ProgPrecond condition was not met"
                           : "CPPRG: ProgPrecond condition was met"),
            Info(has(0x05) ? "CPPRG: VelocityPrecondition was not met"
                           : "CPPRG: VelocityPrecondition was met"),
            Info(has(0x95) ? "CPPRG: PowertrainPrecondition was not met"
                           : "CPPRG: PowertrainPrecondition was met")};
}

struct StartCase {
    std::string name;
    Reply reply;
    std::uint8_t status;
    Vehicle vehicle;
    Bytes payload;  // the whole Start answer on the wire
    std::vector<std::string> asked;
};

void PrintTo(const StartCase& row, std::ostream* out) {
    *out << row.name;
}

const std::vector<std::string> kAll{"GetProgPrecond", "GetVelocityPrecondition",
                                    "PowertrainActivePrecondition",
                                    "PowertrainAndPropulsionStatePrecondition"};
const std::vector<std::string> kWithoutPropulsion{kAll.begin(), kAll.end() - 1};

class StartTest : public CheckProgrammingPreconditionsTest,
                  public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, AnswersTheCodesOfTheUnmetGroupsInOrder) {
    const auto& row = GetParam();
    m_peers.OfferAll();
    OfferRoutine();
    ASSERT_TRUE(Drive(m_peers, *m_preconditions, m_log, row.vehicle));
    m_peers.precondition.Answer(row.reply, row.status);

    const auto reply = Start();
    EXPECT_EQ(reply.code, reply_code::kOk);
    EXPECT_EQ(reply.payload, row.payload);
    EXPECT_EQ(m_recording->Asked(), row.asked);
    EXPECT_EQ(m_peers.precondition.Calls(), 1U);
    const Bytes codes(row.payload.begin() + 4, row.payload.end());
    EXPECT_THAT(LinesOf(m_log, "CPPRG"), ElementsAreArray(VerdictLines(codes)));
    EXPECT_THAT(LinesOf(m_log, kName), ElementsAre(Info(kName + ": Start")));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Conditions, StartTest,
    ::testing::Values(
        StartCase{"AllMet", Reply::kStatus, 0, {100, false, 0}, {0, 0, 0, 0}, kAll},
        StartCase{"Moving", Reply::kStatus, 0, {600, false, 0}, {0, 0, 0, 1, 0x05}, kAll},
        StartCase{"PowertrainActiveDecidesAlone", Reply::kStatus, 0, {100, true, 1}, {0, 0, 0, 1, 0x95}, kWithoutPropulsion},
        StartCase{"Propelling", Reply::kStatus, 0, {100, false, 1}, {0, 0, 0, 1, 0x95}, kAll},
        StartCase{"ServiceSays2AndMoving", Reply::kStatus, 2, {600, false, 0}, {0, 0, 0, 2, 0x81, 0x05}, kAll},
        StartCase{"NothingMet", Reply::kStatus, 2, {600, true, 1}, {0, 0, 0, 3, 0x81, 0x05, 0x95}, kWithoutPropulsion},
        StartCase{"UnreachableServiceCountsAsMet", Reply::kHandlerThrows, 0, {100, false, 0}, {0, 0, 0, 0}, kAll},
        StartCase{"ServiceThatDoesNotAnswerIsNotMet", Reply::kHold, 2, {100, false, 0}, {0, 0, 0, 1, 0x81}, kAll}),
    [](const auto& row) { return row.param.name; });
// clang-format on

TEST_F(CheckProgrammingPreconditionsTest, WithNothingOfferedEveryConditionIsMet) {
    OfferRoutine();
    const auto reply = Start();
    EXPECT_EQ(reply.code, reply_code::kOk);
    EXPECT_THAT(reply.payload, ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(DefaultContextLines(m_log),
                ElementsAre(Info(kName + ": Start"),
                            Info("ProgrammingPreconditionsImpl::GetProgPrecond: "
                                 "ProgrammingPreCondition service is not available"),
                            Info("CPPRG: ProgPrecond condition was met"),
                            Info("CPPRG: VelocityPrecondition was met"),
                            Info("CPPRG: PowertrainPrecondition was met")));
}

TEST_F(CheckProgrammingPreconditionsTest, TheServicesApplicationErrorBecomesAnErrorReply) {
    m_peers.OfferAll();
    OfferRoutine();
    ASSERT_TRUE(Drive(m_peers, *m_preconditions, m_log, {600, true, 1}));
    m_peers.precondition.Answer(Reply::kServiceFailed, 5);
    m_log.Clear();

    const auto reply = Start();
    EXPECT_EQ(reply.code, reply_code::kHandlerFailed);
    EXPECT_THAT(reply.payload, IsEmpty());
    EXPECT_THAT(m_recording->Asked(), ElementsAre("GetProgPrecond"));
    EXPECT_THAT(DefaultContextLines(m_log), ElementsAre(Info(kName + ": Start")));

    // The routine stays offered and answers the next Start.
    m_peers.precondition.Answer(Reply::kStatus, 0);
    EXPECT_EQ(Start().payload, (Bytes{0, 0, 0, 2, 0x05, 0x95}));
}

TEST_F(CheckProgrammingPreconditionsTest, LifecycleAndCancelAreLoggedOnly) {
    m_preconditions = ConnectPreconditions(m_peers, m_log);
    ::testing::internal::CaptureStdout();
    m_routine =
        std::make_unique<RoutineService_CheckProgrammingPreconditions_impl>(m_preconditions);
    m_routine->OfferService();
    const auto cancel = Call(RoutineService_CheckProgrammingPreconditions::Cancel::method_id);
    m_routine.reset();

    EXPECT_EQ(cancel.code, reply_code::kOk);
    EXPECT_THAT(cancel.payload, IsEmpty());
    EXPECT_THAT(DefaultContextLines(m_log),
                ElementsAre(Info(kName + ": CONSTRUCTOR"), Info(kName + ": Cancel"),
                            Info(kName + ": DESTRUCTOR")));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), IsEmpty());
}

TEST_F(CheckProgrammingPreconditionsTest,
       ANullPreconditionsPointerIsRefusedAfterTheConstructorLine) {
    try {
        RoutineService_CheckProgrammingPreconditions_impl routine{nullptr};
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(),
                     "RoutineService_CheckProgrammingPreconditions_impl() error: invalid "
                     "ProgrammingPreconditions");
    }
    EXPECT_THAT(DefaultContextLines(m_log), ElementsAre(Info(kName + ": CONSTRUCTOR")));
}

}  // namespace

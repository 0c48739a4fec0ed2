// What a tester sees of the programming preconditions through the services that stand on them:
// routine 0x0203, data identifier 0x0448, and the validation of 10 02 (every condition) and of
// 11 02 (the velocity alone), with the OBD driving-cycle flag set, over the real preconditions and
// simulated vehicle and pre-condition services. Each row pairs what the pre-condition service
// does with a vehicle that meets its conditions or not: however the service's call ends, the
// vehicle's conditions are judged all the same, and a call given up never allows programming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/peer_waits.hpp"
#include "service_validation_fixture.hpp"
#include "services/programming_preconditions_did.hpp"
#include "services/routines/check_programming_preconditions.hpp"

namespace {

using namespace tdia::test;
using namespace tdia::test::validation;
using namespace std::chrono_literals;
using Reply = tdia::peer::ProgrammingPreCondition::Reply;
using Routine = zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions;
using D0448 = zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions;

// The vehicles of the rows: {logical velocity, powertrain active, propulsion state}.
constexpr Vehicle kMet{100, false, 0};
constexpr Vehicle kMoving{600, false, 0};
constexpr Vehicle kPowertrainOn{100, true, 1};
constexpr Vehicle kNothingMet{600, true, 1};

struct VerdictCase {
    std::string name;
    Reply reply;  // how the pre-condition service answers each call
    std::uint8_t status;
    Vehicle vehicle;
    Bytes start;  // the whole answer of 0x0203's Start
    RawReply programmingSession;
    RawReply reset;
};

void PrintTo(const VerdictCase& row, std::ostream* out) {
    *out << row.name;
}

class ProgrammingVerdictTest : public ServiceValidationTest,
                               public ::testing::WithParamInterface<VerdictCase> {
  protected:
    // Whatever uses the waits goes before them.
    ~ProgrammingVerdictTest() override {
        m_waits.Stop();
        m_validation.reset();
        m_routine.reset();
        m_preconditions.reset();
    }

    // The preconditions wait for the service at most `bound`; the routine, 0x0448 and
    // validation offered over them.
    void OfferAll(std::chrono::steady_clock::duration bound) {
        m_peers.OfferAll();
        m_preconditions = ConnectPreconditions(m_peers, m_log, m_waits, bound, bound);
        m_routine = std::make_unique<
            zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions_impl>(
            m_preconditions);
        m_routine->OfferService();
        m_d0448.OfferService();
        m_validation = std::make_unique<tavri::servicevalidation::ServiceValidationImpl>(
            m_preconditions, m_obd);
        m_validation->OfferService();
        m_obd.Set(true);
    }

    tavri::tools::PeerWaits m_waits;
    std::unique_ptr<zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions_impl>
        m_routine;
    zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions_impl m_d0448;
};

TEST_P(ProgrammingVerdictTest, TheServicesCallAndTheVehicleBothCount) {
    const auto& row = GetParam();
    // A held call is given up after the bound; an answered one has the usual bound, so that a
    // loaded machine cannot turn an answer into a call given up.
    OfferAll(row.reply == Reply::kHold ? std::chrono::milliseconds{300}
                                       : tavri::tools::PeerWaits::kDefaultBound);
    ASSERT_TRUE(Drive(m_peers, *m_preconditions, m_log, row.vehicle));
    m_peers.precondition.Answer(row.reply, row.status);

    EXPECT_EQ((CallMetaOnly<Routine, Routine::Start>()), (RawReply{0, row.start}));
    EXPECT_EQ((CallMetaOnly<D0448, D0448::Read>()), (RawReply{0, {0x00, 0x00, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(Validate({0x10, 0x02}), row.programmingSession);
    EXPECT_EQ(Validate({0x11, 0x02}), row.reset);
    // Start and 10 02 each asked the service, also after a call given up; 11 02 does not ask.
    EXPECT_EQ(m_peers.precondition.Calls(), 2U);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, ProgrammingVerdictTest,
    ::testing::Values(
        VerdictCase{"AllowedAndMet", Reply::kStatus, 0, kMet, {0, 0, 0, 0}, kAccepted, kAccepted},
        VerdictCase{"AllowedAndMoving", Reply::kStatus, 0, kMoving, {0, 0, 0, 1, 0x05}, kConditionsNotCorrect, kConditionsNotCorrect},
        VerdictCase{"NotAllowedAndMet", Reply::kStatus, 2, kMet, {0, 0, 0, 1, 0x81}, kConditionsNotCorrect, kAccepted},
        VerdictCase{"NotAllowedAndNothingMet", Reply::kStatus, 2, kNothingMet, {0, 0, 0, 3, 0x81, 0x05, 0x95}, kConditionsNotCorrect, kConditionsNotCorrect},
        VerdictCase{"FailedAndMet", Reply::kHandlerThrows, 0, kMet, {0, 0, 0, 0}, kAccepted, kAccepted},
        VerdictCase{"FailedAndMoving", Reply::kHandlerThrows, 0, kMoving, {0, 0, 0, 1, 0x05}, kConditionsNotCorrect, kConditionsNotCorrect},
        VerdictCase{"FailedAndPowertrainOn", Reply::kHandlerThrows, 0, kPowertrainOn, {0, 0, 0, 1, 0x95}, kConditionsNotCorrect, kAccepted},
        VerdictCase{"FailedAndNothingMet", Reply::kHandlerThrows, 0, kNothingMet, {0, 0, 0, 2, 0x05, 0x95}, kConditionsNotCorrect, kConditionsNotCorrect},
        VerdictCase{"HeldAndMet", Reply::kHold, 0, kMet, {0, 0, 0, 1, 0x81}, kConditionsNotCorrect, kAccepted},
        VerdictCase{"HeldAndMoving", Reply::kHold, 0, kMoving, {0, 0, 0, 2, 0x81, 0x05}, kConditionsNotCorrect, kConditionsNotCorrect},
        VerdictCase{"HeldAndPowertrainOn", Reply::kHold, 0, kPowertrainOn, {0, 0, 0, 2, 0x81, 0x95}, kConditionsNotCorrect, kAccepted},
        VerdictCase{"HeldAndNothingMet", Reply::kHold, 0, kNothingMet, {0, 0, 0, 3, 0x81, 0x05, 0x95}, kConditionsNotCorrect, kConditionsNotCorrect}),
    [](const auto& row) { return row.param.name; });
// clang-format on

}  // namespace

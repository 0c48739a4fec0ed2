/*
 * Runs routine 0x0203 over the shared ProgrammingPreconditions object. Start queries three
 * condition groups and answers the codes of those not met, in a fixed order. Cancel only logs and
 * answers at once. The constructor refuses a null pointer, so later calls dereference
 * m_preconditions without a check; the destructor withdraws the offer before the pointer is
 * released.
 */
#include "services/routines/check_programming_preconditions.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "ara/log/logging.h"
#include "px/com/types.h"
#include "qm/com/runtime/instance_id.h"

namespace zul::services::diag::r_0203 {

namespace {
using Interface = RoutineService_CheckProgrammingPreconditions;
}  // namespace

RoutineService_CheckProgrammingPreconditions_impl::
    RoutineService_CheckProgrammingPreconditions_impl(
        std::shared_ptr<tavri::diag::ProgrammingPreconditions> preconditions)
    : RoutineService_CheckProgrammingPreconditionsSkeleton{qm::com::runtime::Instance_id{
                                                               Interface::default_instance},
                                                           px::com::Method_call_processing_mode::
                                                               kEvent},
      m_preconditions{std::move(preconditions)} {
    ara::log::LogInfo() << "RoutineService_CheckProgrammingPreconditions_impl: CONSTRUCTOR";
    // This check runs after the skeleton base is built and the construction line is written. The
    // throw then unwinds the base, so a service without preconditions never comes into being.
    if (!m_preconditions) {
        throw std::invalid_argument(
            "RoutineService_CheckProgrammingPreconditions_impl() error: invalid "
            "ProgrammingPreconditions");
    }
}

RoutineService_CheckProgrammingPreconditions_impl::
    ~RoutineService_CheckProgrammingPreconditions_impl() {
    ara::log::LogInfo() << "RoutineService_CheckProgrammingPreconditions_impl: DESTRUCTOR";
    // No call may reach the handlers once the preconditions are released.
    StopOfferService();
}

qm::com::Future<void> RoutineService_CheckProgrammingPreconditions_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    // Start finishes its work before it returns, so no run is ever left for Cancel to stop; Cancel
    // only answers.
    qm::com::Promise<void> promise;
    ara::log::LogInfo() << "RoutineService_CheckProgrammingPreconditions_impl: Cancel";
    promise.set_value();
    return promise.get_future();
}

qm::com::Future<Interface::Start::Output> RoutineService_CheckProgrammingPreconditions_impl::Start(
    const px::dm::types::MetaInfoType&) {
    qm::com::Promise<Interface::Start::Output> promise;
    ara::log::LogInfo() << "RoutineService_CheckProgrammingPreconditions_impl: Start";
    // Codes are collected in check order: if only the velocity and powertrain groups fail, the
    // answer is 05 95; if all groups are met, the answer is empty.
    std::vector<std::uint8_t> codes;
    // Every group is checked, whatever the one before gave, so that the tester learns all that
    // stands in the way at once.
    if (m_preconditions->GetProgPrecond()) {
        ara::log::LogInfo() << "CPPRG: ProgPrecond condition was met";
    } else {
        codes.push_back(kProgPrecondNotMet);
        ara::log::LogInfo() << "CPPRG: ProgPrecond condition was not met";
    }
    if (m_preconditions->GetVelocityPrecondition()) {
        ara::log::LogInfo() << "CPPRG: VelocityPrecondition was met";
    } else {
        codes.push_back(kVelocityNotMet);
        ara::log::LogInfo() << "CPPRG: VelocityPrecondition was not met";
    }
    // One code stands for both powertrain conditions; an active powertrain alone decides it.
    if (m_preconditions->PowertrainActivePrecondition() &&
        m_preconditions->PowertrainAndPropulsionStatePrecondition()) {
        ara::log::LogInfo() << "CPPRG: PowertrainPrecondition was met";
    } else {
        codes.push_back(kPowertrainNotMet);
        ara::log::LogInfo() << "CPPRG: PowertrainPrecondition was not met";
    }
    // The promise is satisfied before Start returns, so the caller's future is ready at once.
    promise.set_value(Interface::Start::Output{std::move(codes)});
    return promise.get_future();
}

}  // namespace zul::services::diag::r_0203

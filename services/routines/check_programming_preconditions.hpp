// Routine 0x0203: which programming preconditions are not met now, as a list of one-byte codes
// (empty when all are met).
#pragma once

#include <memory>

#include "state/programming_preconditions.hpp"
#include "zul/services/diag/r_0203/RoutineService_CheckProgrammingPreconditions.h"

namespace zul::services::diag::r_0203 {

class RoutineService_CheckProgrammingPreconditions_impl
    : public skeleton::RoutineService_CheckProgrammingPreconditionsSkeleton {
  public:
    // Codes of the condition groups that are not met, in the order in which they are answered.
    static constexpr std::uint8_t kProgPrecondNotMet = 0x81;
    static constexpr std::uint8_t kVelocityNotMet = 0x05;
    static constexpr std::uint8_t kPowertrainNotMet = 0x95;

    // Throws std::invalid_argument, after the construction line, when preconditions is null.
    explicit RoutineService_CheckProgrammingPreconditions_impl(
        std::shared_ptr<tavri::diag::ProgrammingPreconditions> preconditions);
    ~RoutineService_CheckProgrammingPreconditions_impl() override;
    RoutineService_CheckProgrammingPreconditions_impl(
        const RoutineService_CheckProgrammingPreconditions_impl&) = delete;
    RoutineService_CheckProgrammingPreconditions_impl& operator=(
        const RoutineService_CheckProgrammingPreconditions_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    // Waits a bounded time for the programming pre-condition service; its failures other than
    // that of the transport leave as exceptions, which the caller receives as an error reply.
    qm::com::Future<RoutineService_CheckProgrammingPreconditions::Start::Output> Start(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    std::shared_ptr<tavri::diag::ProgrammingPreconditions> m_preconditions;
};

}  // namespace zul::services::diag::r_0203

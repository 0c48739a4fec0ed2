// Data identifier 0x0448, named after the programming preconditions. No precondition state stands
// behind it: every Read answers the same record.
#pragma once

#include "zul/services/diag/d_0448/DataIdentifier_ProgrammingPreconditions.h"

namespace zul::services::diag::d_0448 {

class DataIdentifier_ProgrammingPreconditions_impl
    : public skeleton::DataIdentifier_ProgrammingPreconditionsSkeleton {
  public:
    DataIdentifier_ProgrammingPreconditions_impl();
    ~DataIdentifier_ProgrammingPreconditions_impl() override;
    DataIdentifier_ProgrammingPreconditions_impl(
        const DataIdentifier_ProgrammingPreconditions_impl&) = delete;
    DataIdentifier_ProgrammingPreconditions_impl& operator=(
        const DataIdentifier_ProgrammingPreconditions_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_ProgrammingPreconditions::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;
};

}  // namespace zul::services::diag::d_0448

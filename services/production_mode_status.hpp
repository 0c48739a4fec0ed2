// Data identifier 0x019C: whether the vehicle is in production mode, one byte (1 active, 0 not);
// refused with 0x31 while the production-mode manager has no valid record.
#pragma once

#include "interfaces/provided/provided_service.hpp"
#include "state/production_mode_mgr.hpp"
#include "zul/services/diag/d_019c/DataIdentifier_StatusProductionmode.h"

namespace zul::services::diag::d_019c {

class DataIdentifier_StatusProductionmode_impl
    : public skeleton::DataIdentifier_StatusProductionmodeSkeleton {
  public:
    // The manager must outlive this service.
    explicit DataIdentifier_StatusProductionmode_impl(tavri::diag::ProductionModeMgr& manager);
    ~DataIdentifier_StatusProductionmode_impl() override;
    DataIdentifier_StatusProductionmode_impl(const DataIdentifier_StatusProductionmode_impl&) =
        delete;
    DataIdentifier_StatusProductionmode_impl& operator=(
        const DataIdentifier_StatusProductionmode_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_StatusProductionmode::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    tavri::diag::ProductionModeMgr& m_manager;
};

}  // namespace zul::services::diag::d_019c

// Data identifier 0xF190: the vehicle identification number (VIN) that the immobilizer manager
// last received, 17 bytes; refused with 0x31 until the first VIN has arrived.
#pragma once

#include "state/immobilizer_mgr.hpp"
#include "state/vin_answer.hpp"
#include "zul/services/diag/d_f190/DataIdentifier_VehicleIdentificationNumber.h"

namespace zul::services::diag::d_f190 {

class DataIdentifier_VehicleIdentificationNumber_impl
    : public skeleton::DataIdentifier_VehicleIdentificationNumberSkeleton {
  public:
    // The manager must outlive this service.
    explicit DataIdentifier_VehicleIdentificationNumber_impl(
        tavri::diag::ImmobilizerMgr& immobilizer);
    ~DataIdentifier_VehicleIdentificationNumber_impl() override;
    DataIdentifier_VehicleIdentificationNumber_impl(
        const DataIdentifier_VehicleIdentificationNumber_impl&) = delete;
    DataIdentifier_VehicleIdentificationNumber_impl& operator=(
        const DataIdentifier_VehicleIdentificationNumber_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    qm::com::Future<DataIdentifier_VehicleIdentificationNumber::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    tavri::diag::VinAnswer m_answer;
};

}  // namespace zul::services::diag::d_f190

// Data identifier 0x0261: whether the OBD driving cycle counts as initially set, as the
// driving-cycle tracker holds it. It keeps no state of its own and never refuses a Read.
#pragma once

#include "interfaces/obd_driving_cycle_receiver.hpp"
#include "zul/services/diag/d_0261/DataIdentifier_OBDDrivingCycleSetOnce.h"

namespace zul::services::diag::d_0261 {

class DataIdentifier_OBDDrivingCycleSetOnce_impl
    : public skeleton::DataIdentifier_OBDDrivingCycleSetOnceSkeleton {
  public:
    // The receiver must outlive this service.
    explicit DataIdentifier_OBDDrivingCycleSetOnce_impl(
        tavri::obd_driving_cycle::IObdDrivingCycleReceiver& receiver);
    ~DataIdentifier_OBDDrivingCycleSetOnce_impl() override;
    DataIdentifier_OBDDrivingCycleSetOnce_impl(const DataIdentifier_OBDDrivingCycleSetOnce_impl&) =
        delete;
    DataIdentifier_OBDDrivingCycleSetOnce_impl& operator=(
        const DataIdentifier_OBDDrivingCycleSetOnce_impl&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    // One byte: 1 while the flag is set, 0 while it is not.
    qm::com::Future<DataIdentifier_OBDDrivingCycleSetOnce::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    tavri::obd_driving_cycle::IObdDrivingCycleReceiver& m_obdDrivingCycleReceiver;
};

}  // namespace zul::services::diag::d_0261

// The source from which the platform's DoIP layer takes the vehicle identification number. The
// immobilizer manager creates and offers it when the first VIN arrives, and withdraws it before
// it deletes it.
#pragma once

#include "px/dm/doip/VINInformation.h"
#include "state/vin_answer.hpp"

namespace tavri::diag {

class ImmobilizerMgr;

class DataIdentifier_VIN : public px::dm::doip::skeleton::VINInformationSkeleton {
  public:
    // The manager must outlive this source. It does not offer itself.
    explicit DataIdentifier_VIN(ImmobilizerMgr& immobilizer);
    ~DataIdentifier_VIN() override;
    DataIdentifier_VIN(const DataIdentifier_VIN&) = delete;
    DataIdentifier_VIN& operator=(const DataIdentifier_VIN&) = delete;

    qm::com::Future<void> Cancel(const px::dm::types::MetaInfoType& metaInfo) override;
    // The VIN's 17 bytes; refused with 0x31 while no VIN is known.
    qm::com::Future<px::dm::doip::VINInformation::Read::Output> Read(
        const px::dm::types::MetaInfoType& metaInfo) override;

  private:
    VinAnswer m_answer;
};

}  // namespace tavri::diag

/*
 * Answers the DoIP layer's VIN requests in the same way as the 0xF190 service: Read and Cancel go
 * to a VinAnswer on the immobilizer manager, named "DataIdentifier_VIN".
 */
#include "state/doip_vin_source.hpp"

namespace tavri::diag {

namespace {
using Interface = px::dm::doip::VINInformation;
}  // namespace

DataIdentifier_VIN::DataIdentifier_VIN(ImmobilizerMgr& immobilizer)
    : VINInformationSkeleton{DefaultInstance<Interface>(), kParallelCalls},
      m_answer{immobilizer, "DataIdentifier_VIN"} {
    m_answer.Lines().Constructed();
}

DataIdentifier_VIN::~DataIdentifier_VIN() {
    m_answer.Lines().Destroyed();
    // No call may still use the answer once it goes.
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_VIN::Cancel(const px::dm::types::MetaInfoType&) {
    return m_answer.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_VIN::Read(
    const px::dm::types::MetaInfoType&) {
    // The template argument selects this DoIP interface's Read output as the answer type.
    return m_answer.Read<Interface>();
}

}  // namespace tavri::diag

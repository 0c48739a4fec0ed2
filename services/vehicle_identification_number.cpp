/*
 * Serves data identifier 0xF190 by passing each Read and Cancel straight to a VinAnswer that holds
 * the immobilizer manager. The skeleton is built on the interface's default instance with
 * kParallelCalls.
 */
#include "services/vehicle_identification_number.hpp"

#include "interfaces/provided/echo.hpp"
#include "interfaces/provided/provided_service.hpp"

namespace zul::services::diag::d_f190 {

namespace {
using Interface = DataIdentifier_VehicleIdentificationNumber;
}  // namespace

DataIdentifier_VehicleIdentificationNumber_impl::DataIdentifier_VehicleIdentificationNumber_impl(
    tavri::diag::ImmobilizerMgr& immobilizer)
    : DataIdentifier_VehicleIdentificationNumberSkeleton{tavri::diag::DefaultInstance<Interface>(),
                                                         tavri::diag::kParallelCalls},
      m_answer{immobilizer, tavri::diag::ImplementationName(Interface::service_id)} {
    m_answer.Lines().Constructed();
}

DataIdentifier_VehicleIdentificationNumber_impl::
    ~DataIdentifier_VehicleIdentificationNumber_impl() {
    m_answer.Lines().Destroyed();
    // The service is withdrawn in the body, so no Read or Cancel can still reach m_answer when it
    // is destroyed after this body.
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_VehicleIdentificationNumber_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return m_answer.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_VehicleIdentificationNumber_impl::Read(
    const px::dm::types::MetaInfoType&) {
    return m_answer.Read<Interface>();
}

}  // namespace zul::services::diag::d_f190

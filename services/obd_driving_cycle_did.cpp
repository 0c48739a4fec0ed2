/*
 * Answers Read of data identifier 0x0261 by asking the receiver it was given and turning that flag
 * into one byte. The object holds only a reference to the receiver, so each Read asks it anew.
 * Cancel and Read write their lines through kLines before they answer.
 */
#include "services/obd_driving_cycle_did.hpp"

#include "interfaces/provided/provided_service.hpp"

namespace zul::services::diag::d_0261 {

namespace {
using Interface = DataIdentifier_OBDDrivingCycleSetOnce;
// Every line goes to the log only.
const tavri::diag::ServiceLines kLines{Interface::service_id, tavri::diag::LineOutput::kLog,
                                       tavri::diag::LineOutput::kLog};
}  // namespace

DataIdentifier_OBDDrivingCycleSetOnce_impl::DataIdentifier_OBDDrivingCycleSetOnce_impl(
    tavri::obd_driving_cycle::IObdDrivingCycleReceiver& receiver)
    : DataIdentifier_OBDDrivingCycleSetOnceSkeleton{tavri::diag::DefaultInstance<Interface>(),
                                                    tavri::diag::kParallelCalls},
      m_obdDrivingCycleReceiver{receiver} {
    kLines.Constructed();
}

DataIdentifier_OBDDrivingCycleSetOnce_impl::~DataIdentifier_OBDDrivingCycleSetOnce_impl() {
    kLines.Destroyed();
    // The offer is withdrawn only after the destruction line, so calls can no longer reach Read
    // while the object is torn down.
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_OBDDrivingCycleSetOnce_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_OBDDrivingCycleSetOnce_impl::Read(
    const px::dm::types::MetaInfoType&) {
    kLines.Reading();
    Interface::Read::Output output;
    // A true flag answers 1 and a false one answers 0; no other value is possible, and no Read is
    // refused.
    output.dataElement1 = m_obdDrivingCycleReceiver.GetObdDrivingCycleInitiallySet() ? 1 : 0;
    return qm::com::MakeReadyFuture(output);
}

}  // namespace zul::services::diag::d_0261

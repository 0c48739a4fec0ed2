/*
 * Serves data identifier 0x019C by asking the production-mode manager on every Read. A successful
 * lookup answers one status byte. A failed lookup answers a UDS failure in place of a value.
 */
#include "services/production_mode_status.hpp"

#include <cstdint>

#include "ara/log/logging.h"

namespace zul::services::diag::d_019c {

namespace {
using Interface = DataIdentifier_StatusProductionmode;
const tavri::diag::ServiceLines kLines{Interface::service_id, tavri::diag::LineOutput::kLog,
                                       tavri::diag::LineOutput::kLog};
}  // namespace

DataIdentifier_StatusProductionmode_impl::DataIdentifier_StatusProductionmode_impl(
    tavri::diag::ProductionModeMgr& manager)
    : DataIdentifier_StatusProductionmodeSkeleton{tavri::diag::DefaultInstance<Interface>(),
                                                  tavri::diag::kParallelCalls},
      m_manager{manager} {
    kLines.Constructed();
}

DataIdentifier_StatusProductionmode_impl::~DataIdentifier_StatusProductionmode_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_StatusProductionmode_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_StatusProductionmode_impl::Read(
    const px::dm::types::MetaInfoType&) {
    kLines.Reading();
    qm::com::Promise<Interface::Read::Output> promise;
    bool active = false;
    // active is used only when the lookup reports success; its false starting value is never
    // answered.
    if (m_manager.GetProductionModeStatus(active)) {
        // true becomes 1 and false becomes 0; the byte is logged before it is answered.
        const std::uint8_t status = active ? 1 : 0;
        ara::log::LogInfo() << kLines.Text("Status production mode: ") << status;
        promise.set_value(Interface::Read::Output{status});
    } else {
        ara::log::LogError() << kLines.Text("Read: VRL read FAILED");
        // The future carries kRequestOutOfRange instead of a value, so the tester gets a negative
        // response rather than a guessed status.
        promise.set_exception(
            Interface::UDSServiceFailed{px::dm::types::UDSResponseCodeType::kRequestOutOfRange});
    }
    return promise.get_future();
}

}  // namespace zul::services::diag::d_019c

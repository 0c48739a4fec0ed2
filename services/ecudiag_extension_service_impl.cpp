#include "services/ecudiag_extension_service_impl.hpp"

#include <initializer_list>

namespace tavri::diag::ecudiag_extension_service {

namespace {

template <class Item>
std::vector<Item> Joined(std::initializer_list<std::vector<Item>> parts) {
    std::vector<Item> joined;
    for (const auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

}  // namespace

ecudiag_extension_service_impl::ecudiag_extension_service_impl(
    tavri::diag::ProductionModeMgr& productionMode, tavri::diag::ImmobilizerMgr& immobilizer,
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : m_logger{ara::log::CreateLogger("EXTN", "ECU_DIAG Extension Service")},
      m_preconditions{std::make_shared<tavri::diag::ProgrammingPreconditionsImpl>(m_peerWaits)},
      m_swclIdentification{reader},
      m_obdDrivingCycleSetOnce{m_obdDrivingCycle},
      m_productionModeStatus{productionMode},
      m_softwareCompositionListIdentification{reader, m_peerWaits},
      m_vehicleIdentificationNumber{immobilizer},
      m_systemNameOrEngineType{reader},
      m_workshopSystemName{reader},
      m_standardApplicationSoftwareIdentification{reader, m_peerWaits},
      m_technicalSpecificationsVersion{reader},
      m_softwareCompositionListNr{reader},
      m_softwareVendor{reader},
      m_systemIdentification{reader},
      m_checkProgrammingPreconditions{m_preconditions},
      m_securityAccess{reader},
      m_serviceValidation{m_preconditions, m_obdDrivingCycle} {
    ara::log::LogStream(ara::log::LogLevel::kVerbose, m_logger)
        << "ECU_DIAG Extension services CONSTRUCTOR";
    offerService();
}

ecudiag_extension_service_impl::~ecudiag_extension_service_impl() {
    // Withdrawal waits for running handlers: none may still be waiting for a peer by then.
    m_peerWaits.Stop();
    stopOfferService();
    ara::log::LogStream(ara::log::LogLevel::kVerbose, m_logger)
        << "ECU_DIAG Extension services DESTRUCTOR";
}

std::vector<ecudiag_extension_service_impl::Service*>
ecudiag_extension_service_impl::DataRecordElements() {
    return {&m_mileage, &m_timeIndication, &m_timeStamp};
}

std::vector<ecudiag_extension_service_impl::Service*> ecudiag_extension_service_impl::OfferOrder() {
    return Joined({DataRecordElements(), DiagnosticServices(), {&m_serviceValidation}});
}

std::vector<ecudiag_extension_service_impl::Service*>
ecudiag_extension_service_impl::WithdrawalOrder() {
    return Joined({DiagnosticServices(), DataRecordElements(), {&m_serviceValidation}});
}

std::vector<ecudiag_extension_service_impl::Service*>
ecudiag_extension_service_impl::DiagnosticServices() {
    return {&m_obdDrivingCycleSetOnce,
            &m_productionModeStatus,
            &m_networkAddress,
            &m_systemIdentification,
            &m_counterProtocolVersion,
            &m_counterInterfaceVersion,
            &m_counterServiceId,
            &m_counterMethodId,
            &m_counterMessages,
            &m_counterSdMessages,
            &m_counterSubscriptions,
            &m_certificateVerificationFailed,
            &m_extensionForbidden,
            &m_filteredPackets,
            &m_rxBytes,
            &m_txBytes,
            &m_rxFrames,
            &m_txFrames,
            &m_droppedFrames,
            &m_softwareCompositionListIdentification,
            &m_identificationString,
            &m_vehicleIdentificationNumber,
            &m_systemNameOrEngineType,
            &m_workshopSystemName,
            &m_standardApplicationSoftwareIdentification,
            &m_technicalSpecificationsVersion,
            &m_softwareCompositionListNr,
            &m_softwareVendor,
            &m_programmingPreconditions,
            &m_swclIdentification,
            &m_checkProgrammingPreconditions,
            &m_resetProtocolVersion,
            &m_resetInterfaceVersion,
            &m_resetServiceId,
            &m_resetMethodId,
            &m_resetMessages,
            &m_resetSdMessages,
            &m_resetSdSubscriptions,
            &m_resetFirewallStatistics,
            &m_securityAccess};
}

void ecudiag_extension_service_impl::offerService() {
    ara::log::LogStream(ara::log::LogLevel::kVerbose, m_logger)
        << "ecudiag_extension_service_impl start OfferServices ";
    for (auto* service : OfferOrder()) {
        service->OfferService();
    }
}

void ecudiag_extension_service_impl::stopOfferService() {
    ara::log::LogStream(ara::log::LogLevel::kVerbose, m_logger)
        << "ecudiag_extension_service_impl start StopOfferServices ";
    for (auto* service : WithdrawalOrder()) {
        service->StopOfferService();
    }
}

}  // namespace tavri::diag::ecudiag_extension_service

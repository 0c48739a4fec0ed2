// The owner of the provided diagnostic services that main does not build itself: it builds them
// in a fixed order, offers them all when it is built, and withdraws them all before they go.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/com/internal/skeleton.h"
#include "ara/log/logging.h"
#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "monitoring/extended_data_record_elements.hpp"
#include "services/counters/counter_data_identifiers.hpp"
#include "services/identification_data_identifiers.hpp"
#include "services/identification_string.hpp"
#include "services/obd_driving_cycle_did.hpp"
#include "services/production_mode_status.hpp"
#include "services/programming_preconditions_did.hpp"
#include "services/routines/check_programming_preconditions.hpp"
#include "services/routines/counter_reset_routines.hpp"
#include "services/security/security_access_sa0304.hpp"
#include "services/service_validation.hpp"
#include "services/software_composition_list_identification.hpp"
#include "services/software_composition_list_nr.hpp"
#include "services/standard_application_software_identification.hpp"
#include "services/vehicle_identification_number.hpp"
#include "state/immobilizer_mgr.hpp"
#include "state/obd_driving_cycle.hpp"
#include "state/production_mode_mgr.hpp"
#include "state/programming_preconditions.hpp"

namespace tavri::diag::ecudiag_extension_service {

// Copying is deleted because each Listed member stores the address of its own service in
// m_services. A copy would hold a list that points into the source object.
class ecudiag_extension_service_impl {
  public:
    // The three references are stored, not copied, so the objects behind them must outlive this
    // one. Every member declared below is built before the body runs, so the offerService() call
    // in the body offers the complete list.
    ecudiag_extension_service_impl(
        tavri::diag::ProductionModeMgr& productionMode, tavri::diag::ImmobilizerMgr& immobilizer,
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    // After the body, members go in reverse declaration order: service validation is destroyed
    // first, and the peer waits and m_services last.
    ~ecudiag_extension_service_impl();
    ecudiag_extension_service_impl(const ecudiag_extension_service_impl&) = delete;
    ecudiag_extension_service_impl& operator=(const ecudiag_extension_service_impl&) = delete;

    // Called by the constructor. It walks a fresh OfferOrder() computed from m_services and offers
    // each service in turn.
    void offerService();
    // Called by the destructor. It walks WithdrawalOrder(). Both orders are rebuilt from
    // m_services on each call and hold every listed service exactly once, because MoveBehind
    // removes the moved entries before inserting them again.
    void stopOfferService();
    // Nothing to do: kept for the owner's interface.
    void offerService_PreConditions() {}

  private:
    using Service = ara::com::internal::skeleton::SkeletonBase;

    // A member service that enters the list of services as it is built, so that the order of the
    // declarations below is the one list of the services: their construction order, and with the
    // exceptions of OfferOrder() and WithdrawalOrder() their offer and withdrawal orders.
    template <class Type>
    class Listed {
      public:
        // Forwards the arguments after the list to the service's constructor. For example,
        // m_networkAddress{m_services} builds its service with no arguments, while
        // m_swclIdentification{m_services, m_reader} builds it from m_reader.
        template <class... Args>
        explicit Listed(std::vector<Service*>& services, Args&&... args)
            : m_service{std::forward<Args>(args)...} {
            // The address enters the list only after the service is fully built. m_services is
            // declared before every Listed member, so the list already exists here.
            services.push_back(&m_service);
        }
        // OfferOrder() and WithdrawalOrder() name services by this pointer. MoveBehind finds them
        // by pointer equality with the list entries, which hold the same address.
        Service* Get() noexcept { return &m_service; }

      private:
        // Held by value inside the owner, which is never copied, so the address in the list stays
        // valid for the owner's whole life.
        Type m_service;
    };

    // The construction order with the extended-data-record elements first, 0xF1B6 behind
    // 0xB03B and 0x01A6 behind 0x0448.
    std::vector<Service*> OfferOrder();
    // The offer order with the extended-data-record elements moved behind security access, just
    // before service validation.
    std::vector<Service*> WithdrawalOrder();

    // The members' waits for peers, first of all: the destructor ends them before any service
    // is withdrawn (a withdrawal waits for the handlers that run), and they outlive every
    // member that waits.
    tavri::tools::PeerWaits m_peerWaits;
    ara::log::Logger& m_logger;
    tavri::diag::ProductionModeMgr& m_productionMode;
    tavri::diag::ImmobilizerMgr& m_immobilizer;
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& m_reader;

    // Shared by routine 0x0203 and service validation; it goes last.
    std::shared_ptr<tavri::diag::ProgrammingPreconditions> m_preconditions;
    // Declared before 0x0261 and service validation, which take it by argument, so it is built
    // before them and destroyed after them.
    tavri::obd_driving_cycle::ObdDrivingCycle m_obdDrivingCycle;

    // The services in construction order, each entered as it is built.
    std::vector<Service*> m_services;
    // First in construction order, but OfferOrder() offers it right behind 0x0448.
    Listed<zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification_impl>
        m_swclIdentification{m_services, m_reader};
    Listed<zul::services::diag::d_0261::DataIdentifier_OBDDrivingCycleSetOnce_impl>
        m_obdDrivingCycleSetOnce{m_services, m_obdDrivingCycle};
    Listed<zul::services::diag::d_019c::DataIdentifier_StatusProductionmode_impl>
        m_productionModeStatus{m_services, m_productionMode};
    // OfferOrder() places 0xF1B6 directly behind this service, so it must remain a listed member.
    Listed<zul::services::diag::d_b03b::DataIdentifier_NetworkAddress_impl> m_networkAddress{
        m_services};
    // The counter identifiers from here through 0xB001 take only the list, so their services are
    // built without arguments.
    Listed<zul::services::diag::d_b10a::
               DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersion_impl>
        m_counterProtocolVersion{m_services};
    Listed<zul::services::diag::d_b109::
               DataIdentifier_SomeipCounterInvalidSomeipMessagesInterfaceVersion_impl>
        m_counterInterfaceVersion{m_services};
    Listed<zul::services::diag::d_b108::
               DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceId_impl>
        m_counterServiceId{m_services};
    Listed<
        zul::services::diag::d_b107::DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodId_impl>
        m_counterMethodId{m_services};
    Listed<zul::services::diag::d_b105::DataIdentifier_SomeipCounterInvalidSomeipMessages_impl>
        m_counterMessages{m_services};
    Listed<zul::services::diag::d_b104::DataIdentifier_SomeipCounterInvalidSomeipSdMessages_impl>
        m_counterSdMessages{m_services};
    Listed<zul::services::diag::d_b103::DataIdentifier_SomeipCounterInvalidSomeipSubscriptions_impl>
        m_counterSubscriptions{m_services};
    Listed<zul::services::diag::d_b03f::
               DataIdentifier_TransportLayerSecurityCertificateVerificationFailed_impl>
        m_certificateVerificationFailed{m_services};
    Listed<
        zul::services::diag::d_1110::DataIdentifier_TransportLayerSecurityExtensionForbidden_impl>
        m_extensionForbidden{m_services};
    Listed<zul::services::diag::d_b006::DataIdentifier_SecFilteredPacketsAboveLayer3_impl>
        m_filteredPackets{m_services};
    Listed<zul::services::diag::d_b005::DataIdentifier_SecRxBytesEthernetPort_impl> m_rxBytes{
        m_services};
    Listed<zul::services::diag::d_b004::DataIdentifier_SecTxBytesEthernetPort_impl> m_txBytes{
        m_services};
    Listed<zul::services::diag::d_b003::DataIdentifier_SecRxFramesEthernetPort_impl> m_rxFrames{
        m_services};
    Listed<zul::services::diag::d_b002::DataIdentifier_SecTxFramesEthernetPort_impl> m_txFrames{
        m_services};
    Listed<zul::services::diag::d_b001::DataIdentifier_SecDroppedFramesEthernetPort_impl>
        m_droppedFrames{m_services};
    // This identifier and 0xF1AF are the ones given m_peerWaits. The destructor stops those waits
    // before any withdrawal begins.
    Listed<zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification_impl>
        m_softwareCompositionListIdentification{m_services, m_reader, m_peerWaits};
    Listed<zul::services::diag::d_f17c::DataIdentifier_ZULORIMIdentificationString_impl>
        m_identificationString{m_services};
    Listed<zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber_impl>
        m_vehicleIdentificationNumber{m_services, m_immobilizer};
    Listed<zul::services::diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType_impl>
        m_systemNameOrEngineType{m_services, m_reader};
    Listed<zul::services::diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName_impl>
        m_workshopSystemName{m_services, m_reader};
    Listed<zul::services::diag::d_f1af::
               DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl>
        m_standardApplicationSoftwareIdentification{m_services, m_reader, m_peerWaits};
    Listed<zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion_impl>
        m_technicalSpecificationsVersion{m_services, m_reader};
    Listed<zul::services::diag::d_0441::DataIdentifier_SoftwareCompositionListNr_impl>
        m_softwareCompositionListNr{m_services, m_reader};
    Listed<zul::services::diag::d_01a7::DataIdentifier_SoftwareVendor_impl> m_softwareVendor{
        m_services, m_reader};
    // OfferOrder() places 0x01A6 directly behind this service, so it must remain a listed member.
    Listed<zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions_impl>
        m_programmingPreconditions{m_services};
    Listed<zul::services::diag::d_f1b6::DataIdentifier_SystemIdentification_impl>
        m_systemIdentification{m_services, m_reader};
    // Shares ownership of m_preconditions with service validation, which is built from the same
    // pointer.
    Listed<zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions_impl>
        m_checkProgrammingPreconditions{m_services, m_preconditions};
    Listed<zul::services::diag::r_b11e::
               RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersion_impl>
        m_resetProtocolVersion{m_services};
    Listed<zul::services::diag::r_b11d::
               RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersion_impl>
        m_resetInterfaceVersion{m_services};
    Listed<
        zul::services::diag::r_b11c::RoutineService_ResetCounterInvalidSomeipMessagesServiceId_impl>
        m_resetServiceId{m_services};
    Listed<
        zul::services::diag::r_b11b::RoutineService_ResetCounterInvalidSomeipMessagesMethodId_impl>
        m_resetMethodId{m_services};
    Listed<zul::services::diag::r_b11a::RoutineService_ResetCounterInvalidSomeipMessages_impl>
        m_resetMessages{m_services};
    Listed<zul::services::diag::r_b119::RoutineService_ResetCounterInvalidSomeipSdMessages_impl>
        m_resetSdMessages{m_services};
    Listed<
        zul::services::diag::r_b118::RoutineService_ResetCounterInvalidSomeipSdSubscriptions_impl>
        m_resetSdSubscriptions{m_services};
    Listed<zul::services::diag::r_0f03::
               RoutineService_SecResetCounterFirewallAndEthernetPortStatistics_impl>
        m_resetFirewallStatistics{m_services};
    // The anchor of WithdrawalOrder(): the three extended-data-record elements are withdrawn right
    // after it.
    Listed<zul::services::diag::security::SecurityAccessSA0304_impl> m_securityAccess{m_services,
                                                                                      m_reader};
    // Last in construction order apart from service validation, yet OfferOrder() offers these
    // three elements before every other service.
    Listed<tavri::diag::dtc::ExtendedDataRecordElement_Param_KmMilea> m_mileage{m_services};
    Listed<tavri::diag::dtc::ExtendedDataRecordElement_Param_TimeIndication> m_timeIndication{
        m_services};
    Listed<tavri::diag::dtc::ExtendedDataRecordElement_Param_TimeStamp> m_timeStamp{m_services};
    // Built, offered and withdrawn last, but destroyed first among the services. It uses both the
    // shared preconditions and the driving cycle.
    Listed<tavri::servicevalidation::ServiceValidationImpl> m_serviceValidation{
        m_services, m_preconditions, m_obdDrivingCycle};
};

}  // namespace tavri::diag::ecudiag_extension_service

// The owner of the provided diagnostic services that main does not build itself: it builds them
// in a fixed order, offers them all when it is built, and withdraws them all before they go.
#pragma once

#include <memory>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/com/internal/skeleton.h"
#include "ara/log/logging.h"
#include "config/ecudiag_kvsdb_parser_iface.hpp"
#include "services/counters/counter_data_identifiers.hpp"
#include "services/extended_data_record_elements.hpp"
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

class ecudiag_extension_service_impl {
  public:
    ecudiag_extension_service_impl(
        tavri::diag::ProductionModeMgr& productionMode, tavri::diag::ImmobilizerMgr& immobilizer,
        tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader);
    ~ecudiag_extension_service_impl();
    ecudiag_extension_service_impl(const ecudiag_extension_service_impl&) = delete;
    ecudiag_extension_service_impl& operator=(const ecudiag_extension_service_impl&) = delete;

    void offerService();
    void stopOfferService();
    // Nothing to do: kept for the owner's interface.
    void offerService_PreConditions() {}

  private:
    using Service = ara::com::internal::skeleton::SkeletonBase;
    // The extended-data-record elements come first, then the data identifiers, the routines,
    // security access and service validation.
    std::vector<Service*> OfferOrder();
    // The offer order with the extended-data-record elements moved between security access and
    // service validation.
    std::vector<Service*> WithdrawalOrder();
    std::vector<Service*> DataRecordElements();
    // The data identifiers, the routines and security access, in their offer order.
    std::vector<Service*> DiagnosticServices();

    // The members' waits for peers, first of all: the destructor ends them before any service
    // is withdrawn (a withdrawal waits for the handlers that run), and they outlive every
    // member that waits.
    tavri::tools::PeerWaits m_peerWaits;
    ara::log::Logger& m_logger;

    // Shared by routine 0x0203 and service validation; it goes last.
    std::shared_ptr<tavri::diag::ProgrammingPreconditions> m_preconditions;
    tavri::obd_driving_cycle::ObdDrivingCycle m_obdDrivingCycle;

    zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification_impl m_swclIdentification;
    zul::services::diag::d_0261::DataIdentifier_OBDDrivingCycleSetOnce_impl
        m_obdDrivingCycleSetOnce;
    zul::services::diag::d_019c::DataIdentifier_StatusProductionmode_impl m_productionModeStatus;
    zul::services::diag::d_b03b::DataIdentifier_NetworkAddress_impl m_networkAddress;
    zul::services::diag::d_b10a::
        DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersion_impl
            m_counterProtocolVersion;
    zul::services::diag::d_b109::
        DataIdentifier_SomeipCounterInvalidSomeipMessagesInterfaceVersion_impl
            m_counterInterfaceVersion;
    zul::services::diag::d_b108::DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceId_impl
        m_counterServiceId;
    zul::services::diag::d_b107::DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodId_impl
        m_counterMethodId;
    zul::services::diag::d_b105::DataIdentifier_SomeipCounterInvalidSomeipMessages_impl
        m_counterMessages;
    zul::services::diag::d_b104::DataIdentifier_SomeipCounterInvalidSomeipSdMessages_impl
        m_counterSdMessages;
    zul::services::diag::d_b103::DataIdentifier_SomeipCounterInvalidSomeipSubscriptions_impl
        m_counterSubscriptions;
    zul::services::diag::d_b03f::
        DataIdentifier_TransportLayerSecurityCertificateVerificationFailed_impl
            m_certificateVerificationFailed;
    zul::services::diag::d_1110::DataIdentifier_TransportLayerSecurityExtensionForbidden_impl
        m_extensionForbidden;
    zul::services::diag::d_b006::DataIdentifier_SecFilteredPacketsAboveLayer3_impl
        m_filteredPackets;
    zul::services::diag::d_b005::DataIdentifier_SecRxBytesEthernetPort_impl m_rxBytes;
    zul::services::diag::d_b004::DataIdentifier_SecTxBytesEthernetPort_impl m_txBytes;
    zul::services::diag::d_b003::DataIdentifier_SecRxFramesEthernetPort_impl m_rxFrames;
    zul::services::diag::d_b002::DataIdentifier_SecTxFramesEthernetPort_impl m_txFrames;
    zul::services::diag::d_b001::DataIdentifier_SecDroppedFramesEthernetPort_impl m_droppedFrames;
    zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification_impl
        m_softwareCompositionListIdentification;
    zul::services::diag::d_f17c::DataIdentifier_ZULORIMIdentificationString_impl
        m_identificationString;
    zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber_impl
        m_vehicleIdentificationNumber;
    zul::services::diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType_impl
        m_systemNameOrEngineType;
    zul::services::diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName_impl m_workshopSystemName;
    zul::services::diag::d_f1af::
        DataIdentifier_AUTOSARStandardApplicationSoftwareIdentification_impl
            m_standardApplicationSoftwareIdentification;
    zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion_impl
        m_technicalSpecificationsVersion;
    zul::services::diag::d_0441::DataIdentifier_SoftwareCompositionListNr_impl
        m_softwareCompositionListNr;
    zul::services::diag::d_01a7::DataIdentifier_SoftwareVendor_impl m_softwareVendor;
    zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions_impl
        m_programmingPreconditions;
    zul::services::diag::d_f1b6::DataIdentifier_SystemIdentification_impl m_systemIdentification;
    zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions_impl
        m_checkProgrammingPreconditions;
    zul::services::diag::r_b11e::
        RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersion_impl m_resetProtocolVersion;
    zul::services::diag::r_b11d::
        RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersion_impl
            m_resetInterfaceVersion;
    zul::services::diag::r_b11c::RoutineService_ResetCounterInvalidSomeipMessagesServiceId_impl
        m_resetServiceId;
    zul::services::diag::r_b11b::RoutineService_ResetCounterInvalidSomeipMessagesMethodId_impl
        m_resetMethodId;
    zul::services::diag::r_b11a::RoutineService_ResetCounterInvalidSomeipMessages_impl
        m_resetMessages;
    zul::services::diag::r_b119::RoutineService_ResetCounterInvalidSomeipSdMessages_impl
        m_resetSdMessages;
    zul::services::diag::r_b118::RoutineService_ResetCounterInvalidSomeipSdSubscriptions_impl
        m_resetSdSubscriptions;
    zul::services::diag::r_0f03::
        RoutineService_SecResetCounterFirewallAndEthernetPortStatistics_impl
            m_resetFirewallStatistics;
    zul::services::diag::security::SecurityAccessSA0304_impl m_securityAccess;
    tavri::diag::dtc::ExtendedDataRecordElement_Param_KmMilea m_mileage;
    tavri::diag::dtc::ExtendedDataRecordElement_Param_TimeIndication m_timeIndication;
    tavri::diag::dtc::ExtendedDataRecordElement_Param_TimeStamp m_timeStamp;
    tavri::servicevalidation::ServiceValidationImpl m_serviceValidation;
};

}  // namespace tavri::diag::ecudiag_extension_service

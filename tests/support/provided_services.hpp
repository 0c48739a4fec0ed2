// The provided services as a Diagnostic Manager finds them.
#pragma once

#include <string>
#include <vector>

namespace tdia::test {

// The extended-data-record elements in their order: mileage ("40979"), time indication
// ("40980"), time stamp ("40981"); mileage and time stamp share one interface.
inline const std::vector<std::string> kDataRecordElements = {
    "px::dm::data_element_vector_uint8::DataElement_vector_uint8",
    "px::dm::data_element_uint8::DataElement_uint8",
    "px::dm::data_element_vector_uint8::DataElement_vector_uint8",
};

// The data identifiers, routines and security access, in the order they are offered and
// withdrawn.
inline const std::vector<std::string> kDiagnosticServices = {
    "zul::services::diag::d_0261::DataIdentifier_OBDDrivingCycleSetOnce",
    "zul::services::diag::d_019c::DataIdentifier_StatusProductionmode",
    "zul::services::diag::d_b03b::DataIdentifier_NetworkAddress",
    "zul::services::diag::d_f1b6::DataIdentifier_SystemIdentification",
    "zul::services::diag::d_b10a::DataIdentifier_SomeipCounterInvalidSomeipMessagesProtocolVersion",
    "zul::services::diag::d_b109::DataIdentifier_"
    "SomeipCounterInvalidSomeipMessagesInterfaceVersion",
    "zul::services::diag::d_b108::DataIdentifier_SomeipCounterInvalidSomeipMessagesServiceId",
    "zul::services::diag::d_b107::DataIdentifier_SomeipCounterInvalidSomeipMessagesMethodId",
    "zul::services::diag::d_b105::DataIdentifier_SomeipCounterInvalidSomeipMessages",
    "zul::services::diag::d_b104::DataIdentifier_SomeipCounterInvalidSomeipSdMessages",
    "zul::services::diag::d_b103::DataIdentifier_SomeipCounterInvalidSomeipSubscriptions",
    "zul::services::diag::d_b03f::DataIdentifier_"
    "TransportLayerSecurityCertificateVerificationFailed",
    "zul::services::diag::d_1110::DataIdentifier_TransportLayerSecurityExtensionForbidden",
    "zul::services::diag::d_b006::DataIdentifier_SecFilteredPacketsAboveLayer3",
    "zul::services::diag::d_b005::DataIdentifier_SecRxBytesEthernetPort",
    "zul::services::diag::d_b004::DataIdentifier_SecTxBytesEthernetPort",
    "zul::services::diag::d_b003::DataIdentifier_SecRxFramesEthernetPort",
    "zul::services::diag::d_b002::DataIdentifier_SecTxFramesEthernetPort",
    "zul::services::diag::d_b001::DataIdentifier_SecDroppedFramesEthernetPort",
    "zul::services::diag::d_01af::DataIdentifier_SoftwareCompositionListIdentification",
    "zul::services::diag::d_f17c::DataIdentifier_ZULORIMIdentificationString",
    "zul::services::diag::d_f190::DataIdentifier_VehicleIdentificationNumber",
    "zul::services::diag::d_f197::DataIdentifier_ZUSystemNameOrEngineType",
    "zul::services::diag::d_f1aa::DataIdentifier_ZUWorkshopSystemName",
    "zul::services::diag::d_f1af::DataIdentifier_"
    "AUTOSARStandardApplicationSoftwareIdentification",
    "zul::services::diag::d_f1b4::DataIdentifier_TechnicalSpecificationsVersion",
    "zul::services::diag::d_0441::DataIdentifier_SoftwareCompositionListNr",
    "zul::services::diag::d_01a7::DataIdentifier_SoftwareVendor",
    "zul::services::diag::d_0448::DataIdentifier_ProgrammingPreconditions",
    "zul::services::diag::d_01a6::DataIdentifier_SWCLIdentification",
    "zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions",
    "zul::services::diag::r_b11e::RoutineService_ResetCounterInvalidSomeipMessagesProtocolVersion",
    "zul::services::diag::r_b11d::RoutineService_ResetCounterInvalidSomeipMessagesInterfaceVersion",
    "zul::services::diag::r_b11c::RoutineService_ResetCounterInvalidSomeipMessagesServiceId",
    "zul::services::diag::r_b11b::RoutineService_ResetCounterInvalidSomeipMessagesMethodId",
    "zul::services::diag::r_b11a::RoutineService_ResetCounterInvalidSomeipMessages",
    "zul::services::diag::r_b119::RoutineService_ResetCounterInvalidSomeipSdMessages",
    "zul::services::diag::r_b118::RoutineService_ResetCounterInvalidSomeipSdSubscriptions",
    "zul::services::diag::r_0f03::RoutineService_SecResetCounterFirewallAndEthernetPortStatistics",
    "px::dm::securityaccess::SecurityAccess",
};

inline const std::string kServiceValidation = "px::dm::servicevalidation::ServiceValidation";

inline std::vector<std::string> Joined(std::vector<std::string> first,
                                       const std::vector<std::string>& second,
                                       const std::string& last) {
    first.insert(first.end(), second.begin(), second.end());
    first.push_back(last);
    return first;
}

// The offer order, by service identifier: the elements first, service validation last.
inline const std::vector<std::string> kOfferOrder =
    Joined(kDataRecordElements, kDiagnosticServices, kServiceValidation);

// The withdrawal order: the elements go after security access, before service validation.
inline const std::vector<std::string> kWithdrawalOrder =
    Joined(kDiagnosticServices, kDataRecordElements, kServiceValidation);

// Every instance a service is offered on, in offer order.
inline std::vector<std::string> InstancesOf(const std::string& service) {
    if (service == kDataRecordElements[0]) {
        return {"40979", "40981"};
    }
    if (service == kDataRecordElements[1]) {
        return {"40980"};
    }
    if (service == "px::dm::securityaccess::SecurityAccess") {
        return {"2"};
    }
    if (service == kServiceValidation ||
        service == "zul::services::diag::r_0203::RoutineService_CheckProgrammingPreconditions") {
        return {"tavri_sarvik"};
    }
    return {"1"};
}

// The first instance a service is offered on.
inline std::string InstanceOf(const std::string& service) {
    return InstancesOf(service).front();
}

}  // namespace tdia::test

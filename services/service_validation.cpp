#include "services/service_validation.hpp"

#include <boost/format.hpp>
#include <map>
#include <stdexcept>
#include <utility>

#include "ara/log/logging.h"
#include "px/com/types.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::servicevalidation {

namespace {

using px::dm::servicevalidation::ServiceValidation;
using px::dm::types::UDSResponseCodeType;

constexpr std::uint8_t kDiagnosticSessionControl = 0x10;
constexpr std::uint8_t kEcuReset = 0x11;
constexpr std::uint8_t kCommunicationControl = 0x28;
constexpr std::uint8_t kControlDtcSetting = 0x85;
// The programming session of 0x10, and the hard reset of 0x11.
constexpr std::uint8_t kProgrammingSubFunction = 0x02;

// The names under which a request's outcome is logged.
const std::map<std::uint8_t, const char*> kConfirmationNames{
    {0, "kResPosOk"},    {1, "kResPosNotOk"},           {2, "kResNegOk"},
    {3, "kResNegNotOk"}, {4, "kResPosSuppressed"},      {5, "kResNegSuppressed"},
    {6, "kCanceled"},    {7, "kNoProcessingNoResponse"}};

qm::com::Future<void> Refuse(UDSResponseCodeType code) {
    qm::com::Promise<void> promise;
    promise.set_exception(ServiceValidation::UDSServiceFailed{code});
    return promise.get_future();
}

}  // namespace

ServiceValidationImpl::ServiceValidationImpl(
    std::shared_ptr<tavri::diag::ProgrammingPreconditions> preconditions,
    const tavri::obd_driving_cycle::IObdDrivingCycleReceiver& obdDrivingCycle)
    : ServiceValidationSkeleton{qm::com::runtime::Instance_id{ServiceValidation::default_instance},
                                px::com::Method_call_processing_mode::kEvent},
      m_preconditions{std::move(preconditions)},
      m_obdDrivingCycle{obdDrivingCycle} {
    ara::log::LogInfo() << "ServiceValidationImpl: CONSTRUCTOR";
    if (!m_preconditions) {
        throw std::invalid_argument(
            "ServiceValidationImpl() error: invalid ProgrammingPreconditions ");
    }
}

ServiceValidationImpl::~ServiceValidationImpl() {
    // No call may reach the handlers once the preconditions are released.
    StopOfferService();
}

qm::com::Future<void> ServiceValidationImpl::Confirmation(
    px::dm::types::ConfirmationStatusType status, const px::dm::types::MetaInfoType&) {
    const auto value = static_cast<std::uint8_t>(status);
    // Only the two outcomes the Diagnostic Manager meant are informational.
    const bool expected = value == 0 || value == 2;
    ara::log::LogStream line = expected ? ara::log::LogInfo() : ara::log::LogWarn();
    line << "ServiceValidationImpl::Confirmation: ";
    // A status without a name leaves here; the line goes out with its text alone.
    line << kConfirmationNames.at(value);
    return qm::com::MakeReadyFuture();
}

qm::com::Future<void> ServiceValidationImpl::Validate(const std::vector<std::uint8_t>& requestData,
                                                      const px::dm::types::MetaInfoType&) {
    if (requestData.size() < 2 || !checkRequestDataValid(requestData[0], requestData[1])) {
        ara::log::LogWarn() << "ServiceValidationImpl::Validate failed (invalid requestData)";
        return Refuse(UDSResponseCodeType::kIncorrectMessageLengthOrInvalidFormat);
    }
    const std::uint8_t serviceId = requestData[0];
    const std::uint8_t subFunction = requestData[1];
    ara::log::LogInfo() << "ServiceValidationImpl::Validate request: "
                        << (boost::format("0x%02X %02X") % static_cast<unsigned>(serviceId) %
                            static_cast<unsigned>(subFunction))
                               .str();
    if (!checkIfServiceAllowed(serviceId, subFunction)) {
        ara::log::LogWarn()
            << "ServiceValidationImpl::Validate failed (required preconditions are not fulfilled)";
        return Refuse(UDSResponseCodeType::kConditionsNotCorrect);
    }
    ara::log::LogInfo() << "ServiceValidationImpl::Validate successful";
    return qm::com::MakeReadyFuture();
}

bool ServiceValidationImpl::checkRequestDataValid(std::uint8_t serviceId,
                                                  std::uint8_t subFunction) {
    switch (serviceId) {
        case kDiagnosticSessionControl:
        case kEcuReset:
            return subFunction == kProgrammingSubFunction;
        case kCommunicationControl:
        case kControlDtcSetting:
            return true;
        default:
            return false;
    }
}

bool ServiceValidationImpl::checkIfServiceAllowed(std::uint8_t serviceId,
                                                  std::uint8_t subFunction) const {
    if (!m_obdDrivingCycle.GetObdDrivingCycleInitiallySet()) {
        ara::log::LogInfo() << "ServiceValidationImpl::checkIfServiceAllowed "
                               "OBD_Driving_Cycle_InitiallySet is false, so prog preconditions "
                               "are not checked";
        return true;
    }
    if (serviceId == kDiagnosticSessionControl && subFunction == kProgrammingSubFunction) {
        ara::log::LogInfo() << "ServiceValidationImpl::checkIfServiceAllowed Checking programming "
                               "preconditions if request 0x10 0x02 is allowed";
        return m_preconditions->ECUProgrammingAllowed();
    }
    // Resets and communication or DTC-setting control only must not happen while driving.
    return m_preconditions->GetVelocityPrecondition();
}

}  // namespace tavri::servicevalidation

// The Diagnostic Manager's check of a diagnostic request before it is executed, and its report
// of how the request ended.
//
// Four request kinds are accepted: 10 02 (programming session), 11 02 (ECU reset), 28 xx
// (communication control) and 85 xx (DTC-setting control). While the OBD driving-cycle
// initially-set flag is true they pass only when the programming preconditions allow them; while
// it is false every well-formed request passes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "interfaces/obd_driving_cycle_receiver.hpp"
#include "px/dm/servicevalidation/ServiceValidation.h"
#include "state/programming_preconditions.hpp"

namespace tavri::servicevalidation {

class ServiceValidationImpl
    : public px::dm::servicevalidation::skeleton::ServiceValidationSkeleton {
  public:
    // Throws std::invalid_argument, after the construction line, when preconditions is null.
    // obdDrivingCycle must outlive this object.
    ServiceValidationImpl(
        std::shared_ptr<tavri::diag::ProgrammingPreconditions> preconditions,
        const tavri::obd_driving_cycle::IObdDrivingCycleReceiver& obdDrivingCycle);
    ~ServiceValidationImpl() override;
    ServiceValidationImpl(const ServiceValidationImpl&) = delete;
    ServiceValidationImpl& operator=(const ServiceValidationImpl&) = delete;

    // A status without a name leaves as std::out_of_range.
    qm::com::Future<void> Confirmation(px::dm::types::ConfirmationStatusType status,
                                       const px::dm::types::MetaInfoType& metaInfo) override;
    // Answers accept, or UDSServiceFailed with 0x13 (malformed) or 0x22 (conditions not met).
    // A request 10 02 under the OBD flag waits a bounded time for the programming
    // pre-condition service; its failures other than that of the transport leave as exceptions.
    qm::com::Future<void> Validate(const std::vector<std::uint8_t>& requestData,
                                   const px::dm::types::MetaInfoType& metaInfo) override;

    static bool checkRequestDataValid(std::uint8_t serviceId, std::uint8_t subFunction);
    bool checkIfServiceAllowed(std::uint8_t serviceId, std::uint8_t subFunction) const;

  private:
    std::shared_ptr<tavri::diag::ProgrammingPreconditions> m_preconditions;
    const tavri::obd_driving_cycle::IObdDrivingCycleReceiver& m_obdDrivingCycle;
};

}  // namespace tavri::servicevalidation

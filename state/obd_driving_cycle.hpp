// The OBD driving-cycle initially-set flag, following the diagnostic information that the
// vehicle's update-coordination service reports.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "access/proxy_field_wrapper.hpp"
#include "interfaces/obd_driving_cycle_receiver.hpp"
#include "zul/services/tavriupdatecoordination/TavriUpdateCoordination.h"

namespace tavri::obd_driving_cycle {

class ObdDrivingCycle : public IObdDrivingCycleReceiver {
  public:
    using DiagnosticInformation =
        zul::services::tavriupdatecoordination::datatypes::DT_diagnosticInformation_struct;

    // The flag starts true, and the search for the service starts at once.
    ObdDrivingCycle();
    ~ObdDrivingCycle() override;
    ObdDrivingCycle(const ObdDrivingCycle&) = delete;
    ObdDrivingCycle& operator=(const ObdDrivingCycle&) = delete;

    bool GetObdDrivingCycleInitiallySet() const override;

    // Takes the flag from the last record when it is usable; anything else leaves the flag as
    // it is. available is false when no instance of the service is left.
    void ObdDrivingCycleInitiallySetUpdate(bool available,
                                           std::vector<DiagnosticInformation>& values);

  private:
    using Proxy = zul::services::tavriupdatecoordination::proxy::TavriUpdateCoordinationProxy;
    using FieldWrapper = tavri::tools::ProxyFieldWrapper<
        Proxy,
        ara::com::internal::proxy::Field<
            zul::services::tavriupdatecoordination::TavriUpdateCoordination::diagnosticInformation>,
        &Proxy::diagnosticInformation, std::vector<DiagnosticInformation>>;

    std::atomic<bool> m_obdDrivingCycleInitiallySet;
    std::unique_ptr<FieldWrapper> m_diagnosticInformationField;
};

}  // namespace tavri::obd_driving_cycle

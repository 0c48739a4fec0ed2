/*
 * Keeps the OBD driving-cycle initially-set flag in an atomic, so GetObdDrivingCycleInitiallySet
 * can read it while a notification of the update-coordination field writes it. The constructor
 * creates and starts the field wrapper, whose callback is the only writer. Each notification
 * passes through a chain of checks, and any failed check returns with the flag unchanged.
 */
#include "state/obd_driving_cycle.hpp"

#include <cstdint>

#include "ara/log/logging.h"

namespace tavri::obd_driving_cycle {

namespace {
// Only records of this type carry the flag.
constexpr auto kInitiallySetType = zul::services::tavriupdatecoordination::datatypes::
    DT_TavriUpdateCoordination_diagnosticInformation_type::kObdDrivingCycleInitiallySet;
}  // namespace

ObdDrivingCycle::ObdDrivingCycle()
    : m_obdDrivingCycleInitiallySet{true},
      m_diagnosticInformationField{std::make_unique<FieldWrapper>(
          "ObdDrivingCycleProxy",
          [this](bool available, std::vector<DiagnosticInformation>& values) {
              ObdDrivingCycleInitiallySetUpdate(available, values);
          })} {
    // Notifications may arrive from this call on, and the flag is already set by then.
    m_diagnosticInformationField->init();
}

// Members are destroyed in reverse order, so the field wrapper goes before the flag its callback
// writes.
ObdDrivingCycle::~ObdDrivingCycle() = default;

bool ObdDrivingCycle::GetObdDrivingCycleInitiallySet() const {
    return m_obdDrivingCycleInitiallySet.load();
}

void ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate(
    bool available, std::vector<DiagnosticInformation>& values) {
    if (!available || values.empty()) {
        ara::log::LogInfo()
            << "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: not available, service: "
            << available << ", size: " << static_cast<std::uint64_t>(values.size());
        return;
    }
    // The newest report stands last; the records before it are not looked at.
    const auto& record = values.back();
    if (!record.type.has_value() || *record.type != kInitiallySetType) {
        ara::log::LogInfo()
            << "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: no data of type, availability: "
            << record.type.has_value();
        if (record.type.has_value()) {
            ara::log::LogInfo() << "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: type: "
                                << static_cast<std::int32_t>(*record.type);
        }
        return;
    }
    if (!record.data.has_value()) {
        ara::log::LogInfo()
            << "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: data.value has no value";
        return;
    }
    const auto& data = *record.data;
    ara::log::LogInfo() << "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: size ="
                        << static_cast<std::uint64_t>(data.size());
    // Checked before data.back(), which is undefined on an empty vector.
    if (data.empty()) {
        ara::log::LogInfo() << "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: no data in "
                               "vector value.value()";
        return;
    }
    // Only the last byte counts. For data {0x00, 0x01} the value is 1 and the flag becomes true.
    // For {0x01, 0x02} the value is 2, so the notification is dropped by the range check.
    const std::uint8_t value = data.back();
    ara::log::LogInfo() << "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: value =" << value;
    if (value > 1) {
        ara::log::LogInfo()
            << "ObdDrivingCycle::ObdDrivingCycleInitiallySetUpdate: value out of range";
        return;
    }
    // 0 stores false and 1 stores true.
    m_obdDrivingCycleInitiallySet.store(value == 1);
}

}  // namespace tavri::obd_driving_cycle

// The OBD driving-cycle initially-set flag, as its readers see it.
#pragma once

namespace tavri::obd_driving_cycle {

class IObdDrivingCycleReceiver {
  public:
    virtual ~IObdDrivingCycleReceiver() = default;
    virtual bool GetObdDrivingCycleInitiallySet() const = 0;

  protected:
    IObdDrivingCycleReceiver() = default;
    IObdDrivingCycleReceiver(const IObdDrivingCycleReceiver&) = default;
    IObdDrivingCycleReceiver& operator=(const IObdDrivingCycleReceiver&) = default;
};

}  // namespace tavri::obd_driving_cycle

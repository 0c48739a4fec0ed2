// What follows state management's prepare-for-shutdown request: told each time a state arrives
// whether the ECU is preparing for shutdown (true) or resumes normal work (false).
#pragma once

namespace tavri::prepare_for_shutdown {

class IPrepForShutdownReceiver {
  public:
    virtual ~IPrepForShutdownReceiver() = default;
    // Called on state management's thread, not on the receiver's own.
    virtual void updatePrepForShutdown(bool prepForShutdown) = 0;

  protected:
    IPrepForShutdownReceiver() = default;
    IPrepForShutdownReceiver(const IPrepForShutdownReceiver&) = default;
    IPrepForShutdownReceiver& operator=(const IPrepForShutdownReceiver&) = default;
};

}  // namespace tavri::prepare_for_shutdown

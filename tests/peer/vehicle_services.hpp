// Simulated vehicle and platform services for tests: each offers its interface at once, with
// values the test sets and changes, as the services of other processes would on the ECU.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "px/dm/diagnosticconversation/DiagnosticConversation.h"
#include "zul/services/clampcontrol/ClampControl.h"
#include "zul/services/immobilizer/Immobilizer.h"

namespace tdia::peer {

class ClampControl {
public:
    using Clamp = zul::services::clampcontrol::datatypes::DT_clamps_struct;

    explicit ClampControl(const std::string& instance = "1");
    ~ClampControl();

    void SetClamps(const std::vector<Clamp>& clamps);
    // Terminal 15 (clamp 1) switched on or off.
    void SetTerminal15(bool on);

private:
    zul::services::clampcontrol::skeleton::ClampControlSkeleton m_skeleton;
};

class Immobilizer {
public:
    using Info = zul::services::immobilizer::datatypes::DT_info_struct;

    explicit Immobilizer(const std::string& instance = "1");
    ~Immobilizer();

    void SetInfo(const std::vector<Info>& info);
    // One element 1 carrying the vehicle identification number.
    void SetVin(const std::string& vin);

private:
    zul::services::immobilizer::skeleton::ImmobilizerSkeleton m_skeleton;
};

// The Diagnostic Manager's view of one diagnostic conversation.
class DiagnosticConversation {
public:
    explicit DiagnosticConversation(const std::string& instance);
    ~DiagnosticConversation();

    void SetActive(bool active);
    // How often Cancel was called so far; waits up to the timeout for at least count calls.
    int Cancels() const;
    bool WaitForCancels(int count, std::chrono::milliseconds timeout) const;

private:
    class Service;
    std::unique_ptr<Service> m_service;
};

}  // namespace tdia::peer

#include "state/clamp_control_mgr.hpp"

#include <chrono>
#include <utility>

#include "ara/log/logging.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::diag {

namespace {

constexpr std::int32_t kNothingSeen = 0;
constexpr std::int32_t kOn = 1;
constexpr std::int32_t kOff = 2;

// The clamp that reports terminal 15.
constexpr std::uint32_t kClamp15 = 1;

// How often a wait for a Cancel answer looks whether the manager is being destroyed.
constexpr std::chrono::milliseconds kStopCheckPeriod{10};

}  // namespace

ClampControlMgr::ClampControlMgr() : m_clamp15State{kNothingSeen} {
    Init();
}

ClampControlMgr::~ClampControlMgr() {
    // The wrapper goes first: its destruction waits for a notification being handled, which
    // uses the kept proxies; that notification gives up a wait for a Cancel answer at once, so
    // that a Diagnostic Manager that does not answer cannot hold up the shutdown.
    m_stopping = true;
    m_clampsWrapper.reset();
    m_proxies_PM.clear();
}

void ClampControlMgr::Init() {
    auto wrapper = std::make_unique<ClampsWrapper>(
        "ClampControlProxy", [this](bool available, std::vector<Clamp>& clamps) {
            ClampControlClampsUpdated(available, clamps);
        });
    wrapper->init();
    m_clampsWrapper = std::move(wrapper);
}

void ClampControlMgr::ClampControlClampsUpdated(bool available, const std::vector<Clamp>& clamps) {
    if (!available || clamps.empty()) {
        ara::log::LogInfo() << "CCM::ClampControlClampsUpdated: not available!";
        return;
    }
    for (const auto& clamp : clamps) {
        if (!clamp.clampId.has_value()) {
            ara::log::LogInfo() << "CCM::ClampControlClampsUpdated: no Clamp15 data available";
        } else if (!clamp.clampState.has_value()) {
            if (*clamp.clampId == kClamp15) {
                ara::log::LogInfo()
                    << "CCM::ClampControlClampsUpdated: no Clamp15 correct value available";
            } else {
                ara::log::LogInfo() << "CCM::ClampControlClampsUpdated: no Clamp15 data available";
            }
        } else if (*clamp.clampId != kClamp15) {
            ara::log::LogInfo() << "CCM::ClampControlClampsUpdated: no Clamp15 data available";
        } else if (!*clamp.clampState) {
            ara::log::LogInfo()
                << "CCM::ClampControlClampsUpdated: Clamp15 transition condition not met";
            m_clamp15State = kOff;
        } else if (m_clamp15State != kOff) {
            ara::log::LogInfo()
                << "CCM::ClampControlClampsUpdated: Clamp15 transition condition not met";
            m_clamp15State = kOn;
        } else {
            // Switched on after having been off.
            if (!CancelDiagnosticConversations()) {
                return;
            }
            m_clamp15State = kOn;
        }
    }
}

bool ClampControlMgr::CancelDiagnosticConversations() {
    if (!GetDiagnosticConversations()) {
        ara::log::LogInfo() << "CCM::ClampControlClampsUpdated: GetDiagnosticConversations failed";
        return true;
    }
    for (const auto& proxy : m_proxies_PM) {
        if (!proxy) {
            ara::log::LogError() << "CCM::ClampControlClampsUpdated: m_proxies_PM has null pointer";
            continue;
        }
        if (m_stopping) {
            return false;
        }
        ara::log::LogInfo() << "CCM::ClampControlClampsUpdated: m_proxies_PM[i]->Cancel().get()";
        // Throws at once for an instance that is no longer offered.
        auto answer = proxy->Cancel();
        if (!AwaitAnswer(answer)) {
            // The late answer is dropped with the future.
            return false;
        }
        // Rethrows the failure of an error answer.
        answer.get();
    }
    return true;
}

bool ClampControlMgr::AwaitAnswer(const qm::com::Future<void>& answer) const {
    while (answer.wait_for(kStopCheckPeriod) != qm::com::FutureStatus::kReady) {
        if (m_stopping) {
            return false;
        }
    }
    return true;
}

bool ClampControlMgr::GetDiagnosticConversations() {
    if (!m_proxies_PM.empty()) {
        return true;
    }
    const auto handles = ConversationProxy::FindService(qm::com::runtime::Instance_id{"*"});
    for (const auto& handle : handles) {
        ara::log::LogInfo()
            << "DiagnosticConversationProxy: Subscribing to DiagnosticConversation instance!";
        m_proxies_PM.push_back(std::make_shared<ConversationProxy>(handle));
    }
    return !handles.empty();
}

}  // namespace tavri::diag

#include "state/sm_flag_sender.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ara/log/logging.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::sm {

namespace {

// The payload of both calls, and the argument of the request.
const std::vector<std::uint8_t> kPayload{0x00, 0x30, 0x00};
constexpr std::uint8_t kRequestArgument = 2;

// How long each wait for the state manager's answer lasts, and how many there are.
constexpr std::chrono::seconds kWaitPass{1};
constexpr int kWaitPasses = 3;

// A send that the destruction of the sender ended, or kept from starting: never a reason to
// end the process.
class CutShort : public std::runtime_error {
  public:
    CutShort() : std::runtime_error{"cut short: the sender is being destroyed"} {}
};

}  // namespace

SMFlagSender::SMFlagSender() {
    ara::log::LogVerbose() << "SMFlagSender: CONSTRUCTOR";
    m_findHandle =
        std::make_unique<px::com::Find_service_handle>(StateManagerProxy::StartFindService(
            [this](px::com::ServiceHandleContainer handles) { StateManagerAvailable(handles); },
            qm::com::runtime::Instance_id{m_instance}));
    try {
        m_wrapper = std::make_unique<StatusWrapper>(
            [this](StatusWrapper::Values&& statuses) { StatusUpdated(statuses); },
            px::com::Event_cache_update_policy::kLastN, 1U);
    } catch (...) {
        m_waits.Stop();
        StateManagerProxy::StopFindService(*m_findHandle);
        throw;
    }
}

SMFlagSender::~SMFlagSender() {
    // A send waiting for the state manager gives up at once, and none starts any more: a state
    // manager that does not answer cannot hold up the stop.
    m_waits.Stop();
    // Waits for a running status update, which may be using the proxy.
    m_wrapper.reset();
    // Returns when no call of the search handler runs any more.
    StateManagerProxy::StopFindService(*m_findHandle);
    m_findHandle.reset();
    // Nothing else uses the proxy now.
    m_proxy.reset();
}

void SMFlagSender::StatusUpdated(const Statuses& statuses) {
    const bool active = std::any_of(statuses.begin(), statuses.end(), [](const auto& status) {
        return status && status->activityStatus == px::dm::types::ActivityStatusType::kActive;
    });
    // The decision is taken under the lock that the search handler holds while it releases
    // and looks at the conversations again, so the two never act on each other's stale view.
    std::lock_guard<std::mutex> lock{m_mutex};
    m_conversationActive = active;
    if (m_lastSent == (active ? Flag::kRequested : Flag::kReleased)) {
        ara::log::LogVerbose() << "SMFlagSender: No need to send flag to SM";
        return;
    }
    SendFlagToSM(active);
}

void SMFlagSender::StateManagerAvailable(const px::com::ServiceHandleContainer& handles) {
    std::lock_guard<std::mutex> lock{m_mutex};
    if (handles.empty()) {
        m_proxy.reset();
        return;
    }
    m_proxy = std::make_unique<StateManagerProxy>(handles.front());
    // Whatever was sent before, a state manager that appears (or comes back) starts from a
    // release.
    SendFlagToSM(false);
    // A conversation that was already active may send no status change for a long time: it
    // is requested for now.
    if (m_conversationActive && m_lastSent == Flag::kReleased && !m_waits.Stopped()) {
        SendFlagToSM(true);
    }
}

void SMFlagSender::SendFlagToSM(bool active) {
    const char* const name = active ? "RequestComAlive" : "ReleaseComAlive";
    try {
        if (m_waits.Stopped()) {
            throw CutShort{};
        }
        if (!m_proxy) {
            throw std::runtime_error(
                "No service instance of StateManagementComAliveInterface available");
        }
        ara::log::LogInfo() << (active ? "SMFlagSender: Sending Diagnosis active flag to SM"
                                       : "SMFlagSender: Sending Diagnosis inactive flag to SM");
        auto answer = active ? m_proxy->RequestComAlive(kPayload, kRequestArgument)
                             : m_proxy->ReleaseComAlive(kPayload);
        const auto waited = m_waits.WaitInPasses(answer, kWaitPass, kWaitPasses, [name](int waits) {
            ara::log::LogWarn() << "SMFlagSender: SM" << name << "call timeout"
                                << static_cast<std::int32_t>(waits);
        });
        if (waited == tools::PeerWaitResult::kStopped) {
            throw CutShort{};
        }
        if (waited == tools::PeerWaitResult::kTimedOut) {
            if (active) {
                // Carried out late, the request would keep the network awake for good if the
                // next status change were taken for no change.
                m_lastSent = Flag::kUnknown;
            }
            throw std::runtime_error("timeout");
        }
        // Rethrows the failure an answer carries.
        answer.get();
        m_lastSent = active ? Flag::kRequested : Flag::kReleased;
        ara::log::LogInfo() << "SMFlagSender: SM successfully completed" << name << "call";
    } catch (const CutShort& stopped) {
        ara::log::LogError() << "SMFlagSender: SM" << name << "call failed:" << stopped.what();
    } catch (const std::exception& failure) {
        if (active) {
            ara::log::LogError() << "SMFlagSender: SM" << name << "call failed:" << failure.what();
            return;
        }
        ara::log::LogFatal() << "SMFlagSender: SM" << name << "call failed:" << failure.what()
                             << "; Terminating Sarvik";
        std::terminate();
    } catch (...) {
        ara::log::LogError() << "SMFlagSender: Couldn't send Diagnosis flag to SM. Unknown error";
    }
}

}  // namespace tavri::sm

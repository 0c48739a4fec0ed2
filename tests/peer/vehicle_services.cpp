#include "vehicle_services.hpp"

namespace tdia::peer {

namespace {
constexpr auto kParallel = px::com::Method_call_processing_mode::kEvent;
}

ClampControl::ClampControl(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.clamps.Update({});
    m_skeleton.notifications.Update({});
    m_skeleton.specialStates.Update({});
    m_skeleton.OfferService();
}

ClampControl::~ClampControl() { m_skeleton.StopOfferService(); }

void ClampControl::SetClamps(const std::vector<Clamp>& clamps) { m_skeleton.clamps.Update(clamps); }

void ClampControl::SetTerminal15(bool on) {
    Clamp clamp;
    clamp.clampId = 1U;
    clamp.clampState = on;
    SetClamps({clamp});
}

Immobilizer::Immobilizer(const std::string& instance)
    : m_skeleton{qm::com::runtime::Instance_id{instance}, kParallel} {
    m_skeleton.info.Update({});
    m_skeleton.notifications.Update({});
    m_skeleton.OfferService();
}

Immobilizer::~Immobilizer() { m_skeleton.StopOfferService(); }

void Immobilizer::SetInfo(const std::vector<Info>& info) { m_skeleton.info.Update(info); }

void Immobilizer::SetVin(const std::string& vin) {
    Info element;
    element.elementId = 1U;
    element.vin = vin;
    SetInfo({element});
}

class DiagnosticConversation::Service
    : public px::dm::diagnosticconversation::skeleton::DiagnosticConversationSkeleton {
public:
    explicit Service(const std::string& instance)
        : DiagnosticConversationSkeleton{qm::com::runtime::Instance_id{instance}, kParallel} {}
    ~Service() override { StopOfferService(); }

    qm::com::Future<void> Cancel() override {
        {
            std::lock_guard<std::mutex> lock{mutex};
            ++cancels;
        }
        changed.notify_all();
        return qm::com::MakeReadyFuture();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int cancels{0};
};

DiagnosticConversation::DiagnosticConversation(const std::string& instance)
    : m_service{std::make_unique<Service>(instance)} {
    m_service->Identifier.Update({});
    SetActive(false);
    m_service->OfferService();
}

DiagnosticConversation::~DiagnosticConversation() = default;

void DiagnosticConversation::SetActive(bool active) {
    px::dm::types::DiagnosticConversationStatusType status;
    // Any value but 0 means the conversation is not active.
    status.activityStatus = static_cast<px::dm::types::ActivityStatusType>(active ? 0 : 1);
    m_service->Status.Update(status);
}

int DiagnosticConversation::Cancels() const {
    std::lock_guard<std::mutex> lock{m_service->mutex};
    return m_service->cancels;
}

bool DiagnosticConversation::WaitForCancels(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_service->mutex};
    return m_service->changed.wait_for(lock, timeout,
                                       [&] { return m_service->cancels >= count; });
}

}  // namespace tdia::peer

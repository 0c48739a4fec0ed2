#include "peer/state_management.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/stm/StateManagement.h"

namespace tdia::peer {

using platform::stm::datatypes::ComponentStateRequest;

class StateManagement::Service : public platform::stm::skeleton::StateManagementSkeleton {
  public:
    // One call at a time, so that confirmations are recorded in the order they arrive.
    explicit Service(const std::string& instance)
        : StateManagementSkeleton{qm::com::runtime::Instance_id{instance},
                                  px::com::Method_call_processing_mode::kEventSingleThread} {
        RequestedStates.Update({});
    }
    ~Service() override { StopOfferService(); }

    qm::com::Future<void> ConfirmComponentState(const std::string& component,
                                                std::uint32_t identifier, const std::string& state,
                                                std::uint32_t result) override {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_confirmations.push_back(Confirmation{component, identifier, state, result});
        }
        m_confirmed.notify_all();
        return qm::com::MakeReadyFuture();
    }

    void Send(const std::string& component, std::uint32_t identifier, const std::string& state) {
        // Under the lock, so that concurrent senders' values go out in the order they are set.
        std::lock_guard<std::mutex> lock{m_mutex};
        const auto entry =
            std::find_if(m_requests.begin(), m_requests.end(),
                         [&](const ComponentStateRequest& r) { return r.component == component; });
        if (entry != m_requests.end()) {
            entry->identifier = identifier;
            entry->state = state;
        } else {
            m_requests.push_back(ComponentStateRequest{component, identifier, state});
        }
        RequestedStates.Update(m_requests);
    }

    std::vector<Confirmation> Wait(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_confirmed.wait_for(lock, timeout, [&] { return m_confirmations.size() >= count; });
        return m_confirmations;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_confirmed;
    std::vector<ComponentStateRequest> m_requests;
    std::vector<Confirmation> m_confirmations;
};

StateManagement::StateManagement(const std::string& instance, bool offer)
    : m_service{std::make_unique<Service>(instance)} {
    if (offer) {
        Offer();
    }
}

StateManagement::~StateManagement() = default;

void StateManagement::Offer() {
    m_service->OfferService();
}

void StateManagement::StopOffer() {
    m_service->StopOfferService();
}

void StateManagement::SendState(const std::string& component, std::uint32_t identifier,
                                const std::string& state) {
    m_service->Send(component, identifier, state);
}

std::vector<Confirmation> StateManagement::Confirmations() const {
    return m_service->Wait(0, std::chrono::milliseconds{0});
}

std::vector<Confirmation> StateManagement::WaitForConfirmations(
    std::size_t count, std::chrono::milliseconds timeout) const {
    return m_service->Wait(count, timeout);
}

}  // namespace tdia::peer

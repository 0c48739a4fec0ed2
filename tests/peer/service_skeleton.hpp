// The skeleton of a simulated service, built on the pools of the test's own process or of a peer
// process of the test's, offered and withdrawn when the test says, and withdrawn when it goes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "px/com/runtime/component_singleton.h"
#include "px/com/types.h"
#include "qm/com/runtime/instance_id.h"

namespace tdia::peer {

// Builds the object on the peer process's pools when one is given, on the test's own otherwise.
template <class T, class... Args>
std::unique_ptr<T> BuildOn(px::com::runtime::Peer_process* process, Args&&... args) {
    if (process == nullptr) {
        return std::make_unique<T>(std::forward<Args>(args)...);
    }
    px::com::runtime::Peer_process::Scope scope{*process};
    return std::make_unique<T>(std::forward<Args>(args)...);
}

template <class Skeleton>
class ServiceSkeleton {
  public:
    ServiceSkeleton(px::com::runtime::Peer_process* process, const std::string& instance)
        : m_skeleton{BuildOn<Skeleton>(process, qm::com::runtime::Instance_id{instance},
                                       px::com::Method_call_processing_mode::kEvent)} {}
    ~ServiceSkeleton() { m_skeleton->StopOfferService(); }
    ServiceSkeleton(const ServiceSkeleton&) = delete;
    ServiceSkeleton& operator=(const ServiceSkeleton&) = delete;

    void Offer() { m_skeleton->OfferService(); }
    void Withdraw() { m_skeleton->StopOfferService(); }
    Skeleton* operator->() { return m_skeleton.get(); }

  private:
    std::unique_ptr<Skeleton> m_skeleton;
};

// A simulated service on the pools of a peer process of its own, as a service of another process
// on the ECU; built with the process and the arguments, not offered until the test says.
template <class Service>
class InOwnProcess : private px::com::runtime::Peer_process, public Service {
  public:
    template <class... Args>
    explicit InOwnProcess(Args&&... args)
        : Peer_process{}, Service{static_cast<Peer_process&>(*this), std::forward<Args>(args)...} {}
};

// A simulated service whose process comes and goes: each offer builds it anew on the pools of
// the peer process, so it starts with the fields it is built with; a withdrawal removes it.
template <class Service>
class Restarting {
  public:
    explicit Restarting(std::string instance = "1") : m_instance{std::move(instance)} {}

    void Offer() { m_service = BuildOn<Service>(&m_process, m_instance); }
    void Withdraw() { m_service.reset(); }
    Service* operator->() const { return m_service.get(); }

  private:
    px::com::runtime::Peer_process m_process;
    std::string m_instance;
    // Goes before its process.
    std::unique_ptr<Service> m_service;
};

}  // namespace tdia::peer

// Types of the binding that proxies, skeletons and their users share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qm/com/runtime/instance_id.h"

namespace px::com {

namespace binding {
class Endpoint;
class FindRegistration;
}  // namespace binding

// How a subscription's sample cache is updated.
enum class Event_cache_update_policy : std::uint8_t {
    // The cache keeps the newest samples up to its size; Cleanup leaves it as it is.
    kLastN = 0,
    // Each update replaces the cache with the newest samples received since; Cleanup empties it.
    kNewestN = 1,
};

// How a skeleton's method calls are dispatched.
enum class Method_call_processing_mode : std::uint8_t {
    kPoll = 0,
    // In parallel on the server pool.
    kEvent = 1,
    // One call of this skeleton at a time, in arrival order, on the server pool.
    kEventSingleThread = 2,
};

// A subscription is pending from the moment it is made until the instance has taken it on (the
// samples it sent before are received by then), and again once the instance is lost.
enum class Subscription_state : std::uint8_t {
    kNotSubscribed = 0,
    kSubscribed = 1,
    kSubscriptionPending = 2,
};

// One offered instance as a search found it.
class Handle_type {
  public:
    Handle_type(std::string service, qm::com::runtime::Instance_id instance,
                std::shared_ptr<binding::Endpoint> endpoint);

    const qm::com::runtime::Instance_id& GetInstanceId() const noexcept { return m_instance; }
    const std::string& GetServiceId() const noexcept { return m_service; }
    const std::shared_ptr<binding::Endpoint>& Endpoint() const noexcept { return m_endpoint; }

    friend bool operator==(const Handle_type& a, const Handle_type& b) {
        return a.m_service == b.m_service && a.m_instance == b.m_instance &&
               a.m_endpoint == b.m_endpoint;
    }
    friend bool operator<(const Handle_type& a, const Handle_type& b) {
        return a.m_instance < b.m_instance;
    }

  private:
    std::string m_service;
    qm::com::runtime::Instance_id m_instance;
    std::shared_ptr<binding::Endpoint> m_endpoint;
};

using ServiceHandleContainer = std::vector<Handle_type>;
using FindServiceHandler = std::function<void(ServiceHandleContainer)>;

// A running search. Destroying it does not stop the search: StopFindService does.
class Find_service_handle {
  public:
    explicit Find_service_handle(std::shared_ptr<binding::FindRegistration> registration)
        : m_registration{std::move(registration)} {}
    const std::shared_ptr<binding::FindRegistration>& Registration() const noexcept {
        return m_registration;
    }

  private:
    std::shared_ptr<binding::FindRegistration> m_registration;
};

}  // namespace px::com

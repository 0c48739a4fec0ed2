// One field followed on every offered instance of a consumed service at once: one proxy per
// instance, the field subscribed on each, and after every change the owner is called with the
// latest value of every instance that has one, in the order of the instance identifiers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "px/com/types.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::tools {

template <class ProxyClass, class FieldClass, FieldClass ProxyClass::*FieldMember>
class ProxyAnyFieldWrapper {
  public:
    using T = typename FieldClass::SampleType;
    using Values = std::vector<std::shared_ptr<const T>>;
    using Callback = std::function<void(Values&&)>;

  private:
    // One proxy per instance, held by value and ordered by the instance identifier's text.
    using Proxies = std::map<qm::com::runtime::Instance_id, ProxyClass>;

  public:
    // Proxies taken out of the map, each still whole.
    using Released = std::vector<typename Proxies::node_type>;

    // Starts the search for every instance of the service at once.
    ProxyAnyFieldWrapper(Callback callback, px::com::Event_cache_update_policy policy,
                         std::uint32_t cacheSize)
        : m_callback{std::move(callback)}, m_policy{policy}, m_cacheSize{cacheSize} {
        if (!m_callback) {
            throw std::invalid_argument("ProxyAnyFieldWrapper CONSTRUCTOR: handler is not valid");
        }
        // Last: the search handler may run before this constructor returns, and it uses every
        // other member.
        m_findHandle = std::make_unique<px::com::Find_service_handle>(ProxyClass::StartFindService(
            [this](px::com::ServiceHandleContainer handles) {
                ServiceAvailabilityHandler(handles);
            },
            qm::com::runtime::Instance_id{"*"}));
    }

    ~ProxyAnyFieldWrapper() {
        // Returns when no call of the search handler runs any more.
        ProxyClass::StopFindService(*m_findHandle);
        Proxies proxies;
        {
            // Waits for a callback that is running; no handler touches the map after this.
            std::lock_guard<std::recursive_mutex> lock{m_mutex};
            m_closing = true;
            proxies.swap(m_proxies);
        }
        // Each proxy ends its subscription and waits for its running receive handler, which
        // needs the lock to see that the wrapper is closing: so this happens outside it.
        proxies.clear();
    }

    ProxyAnyFieldWrapper(const ProxyAnyFieldWrapper&) = delete;
    ProxyAnyFieldWrapper& operator=(const ProxyAnyFieldWrapper&) = delete;

    // Takes out of the map every proxy whose instance (compared as text) is not in the list.
    // The caller destroys them once it has released the lock: a proxy's destruction ends its
    // subscription and waits for its running receive handler, which may be waiting for that
    // lock.
    Released releaseUnconnectedProxies(const std::vector<px::com::Handle_type>& handles) {
        Released released;
        std::lock_guard<std::recursive_mutex> lock{m_mutex};
        for (auto entry = m_proxies.begin(); entry != m_proxies.end();) {
            const bool listed = std::any_of(handles.begin(), handles.end(), [&](const auto& h) {
                return h.GetInstanceId().to_string() == entry->first.to_string();
            });
            if (listed) {
                ++entry;
            } else {
                released.push_back(m_proxies.extract(entry++));
            }
        }
        return released;
    }

    // Builds the proxy of a newly offered instance and subscribes its field; the platform then
    // delivers the current value once.
    void createNewProxy(px::com::Handle_type& handle) {
        std::lock_guard<std::recursive_mutex> lock{m_mutex};
        const auto& instance = handle.GetInstanceId();
        if (m_closing || m_proxies.count(instance) != 0) {
            return;
        }
        const auto entry = m_proxies
                               .emplace(std::piecewise_construct, std::forward_as_tuple(instance),
                                        std::forward_as_tuple(handle))
                               .first;
        FieldClass& field = entry->second.*FieldMember;
        field.SetReceiveHandler([this, instance, &field] { FieldReceiveHandler(instance, field); });
        field.Subscribe(m_policy, m_cacheSize);
    }

    // Calls the owner with the latest cached value of every instance that has one.
    void UpdateFieldData() {
        // Declared before the lock: the values go after the lock has been released.
        Values values;
        std::lock_guard<std::recursive_mutex> lock{m_mutex};
        if (m_closing) {
            return;
        }
        for (const auto& entry : m_proxies) {
            const auto samples = (entry.second.*FieldMember).GetCachedSamples();
            if (!samples.empty()) {
                values.push_back(samples.front());
            }
        }
        m_callback(std::move(values));
    }

  private:
    void ServiceAvailabilityHandler(px::com::ServiceHandleContainer& handles) {
        // Declared before the lock: destroyed after it has been released.
        Released released;
        std::lock_guard<std::recursive_mutex> lock{m_mutex};
        if (m_closing) {
            return;
        }
        released = releaseUnconnectedProxies(handles);
        for (auto& handle : handles) {
            createNewProxy(handle);
        }
        // Also when nothing was added or removed, and when no instance is left.
        UpdateFieldData();
    }

    void FieldReceiveHandler(const qm::com::runtime::Instance_id& instance, FieldClass& field) {
        // The cache is updated under the lock, so that UpdateFieldData never reads a cache
        // while it changes.
        std::lock_guard<std::recursive_mutex> lock{m_mutex};
        if (m_closing) {
            return;
        }
        // A withdrawn instance's proxy waits outside the map for this handler to return; a
        // proxy built since for an instance of the same name has a field of its own.
        const auto entry = m_proxies.find(instance);
        if (entry == m_proxies.end() || &(entry->second.*FieldMember) != &field) {
            return;
        }
        if (field.Update()) {
            UpdateFieldData();
        }
    }

    std::recursive_mutex m_mutex;
    Callback m_callback;
    std::unique_ptr<px::com::Find_service_handle> m_findHandle;
    Proxies m_proxies;
    px::com::Event_cache_update_policy m_policy;
    std::uint32_t m_cacheSize;
    // Set by the destructor under the lock: from then on no handler touches the map.
    bool m_closing{false};
};

}  // namespace tavri::tools

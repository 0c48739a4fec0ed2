// The client side of one field of one consumed service: it searches for any instance, builds
// the proxy on the first one it is told about, subscribes the field when its owner wants
// notifications, keeps the latest value, and can fetch the field on demand with a bounded wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ara/log/logging.h"
#include "px/com/types.h"
#include "qm/com/future.h"
#include "qm/com/runtime/instance_id.h"

namespace tavri::tools {

template <class ProxyClass, class FieldClass, FieldClass ProxyClass::*FieldMember, class ValueType>
class ProxyFieldWrapper {
  public:
    using Callback = std::function<void(bool available, ValueType& value)>;

    ProxyFieldWrapper(std::string name, Callback callback)
        : m_value{}, m_callback{std::move(callback)}, m_name{std::move(name)} {}

    ~ProxyFieldWrapper() {
        Log(ara::log::LogLevel::kVerbose, ": DESTRUCTOR");
        if (m_findHandle) {
            // Returns only when no call of the search handler runs any more.
            ProxyClass::StopFindService(*m_findHandle);
        }
        // A running receive handler holds a copy of the proxy and uses this object: releasing
        // the proxy ends its subscription, which waits for that handler, before any other
        // member goes.
        SetProxy(nullptr);
    }

    ProxyFieldWrapper(const ProxyFieldWrapper&) = delete;
    ProxyFieldWrapper& operator=(const ProxyFieldWrapper&) = delete;

    // Starts the search for any instance of the service. A search of an earlier call is stopped
    // first: dropping its handle alone would leave it running, and two searches would report
    // to this one wrapper.
    void init() {
        if (m_findHandle) {
            ProxyClass::StopFindService(*m_findHandle);
        }
        auto handle = std::make_unique<px::com::Find_service_handle>(ProxyClass::StartFindService(
            [this](px::com::ServiceHandleContainer handles) {
                serviceAvailabilityCallback(std::move(handles));
            },
            qm::com::runtime::Instance_id{"*"}));
        auto previous = std::move(m_findHandle);
        m_findHandle = std::move(handle);
    }

    void serviceAvailabilityCallback(std::vector<px::com::Handle_type> handles) {
        if (handles.empty()) {
            Log(ara::log::LogLevel::kInfo,
                "::serviceAvailabilityCallback: No service instance available!");
            // Ending the subscription first waits for a value being handled, so that no value
            // reaches the owner after the loss and undoes it.
            SetProxy(nullptr);
            if (m_callback) {
                ValueType empty{};
                m_callback(false, empty);
            }
            return;
        }
        if (Proxy()) {
            return;
        }
        auto proxy = std::make_shared<ProxyClass>(handles.front());
        // In place before the subscription, so that the value sent on subscribing finds it.
        SetProxy(proxy);
        Log(ara::log::LogLevel::kInfo,
            "::serviceAvailabilityCallback: Service instance available!");
        if (!m_callback) {
            return;
        }
        auto& field = (*proxy).*FieldMember;
        field.SetReceiveHandler([this] {
            Log(ara::log::LogLevel::kInfo, ": RECEIVE HANDLER");
            FieldReceiveHandler();
        });
        field.Subscribe(px::com::Event_cache_update_policy::kLastN, 1);
    }

    void FieldReceiveHandler() {
        const auto proxy = Proxy();
        if (!proxy) {
            Log(ara::log::LogLevel::kError, "::FieldReceiveHandler: PROXY NULL!");
            return;
        }
        auto& field = (*proxy).*FieldMember;
        if (!field.Update()) {
            Log(ara::log::LogLevel::kError, "::FieldReceiveHandler: Update failed");
            return;
        }
        const auto samples = field.GetCachedSamples();
        if (samples.empty()) {
            Log(ara::log::LogLevel::kError, "::FieldReceiveHandler: Field empty!");
        } else {
            ValueType copy = *samples.front();
            {
                std::lock_guard<std::mutex> lock{m_mutex};
                m_value = copy;
            }
            if (m_callback) {
                m_callback(true, copy);
            }
        }
        field.Cleanup();
    }

    // Fetches the field now, waiting at most 2000 passes of 1 ms; true when a value was stored.
    // A failed call leaves as its exception.
    bool UpdateField() {
        m_cancel = false;
        const auto proxy = Proxy();
        if (!proxy) {
            Log(ara::log::LogLevel::kWarn, "::UpdateField: Proxy not available!");
            return false;
        }
        auto future = ((*proxy).*FieldMember).Get();
        int counter = 0;
        for (;;) {
            if (future.is_ready() || counter == kMaxPasses || m_cancel) {
                break;
            }
            future.wait_for(std::chrono::milliseconds{1});
            ++counter;
        }
        if (future.is_ready()) {
            ValueType value = future.get();
            std::lock_guard<std::mutex> lock{m_mutex};
            m_value = std::move(value);
            return true;
        }
        if (m_cancel) {
            Log(ara::log::LogLevel::kInfo, "::UpdateField: Cancelled");
        }
        if (counter == kMaxPasses) {
            Log(ara::log::LogLevel::kWarn,
                "::UpdateField: Get failed (TIMEOUT) - no data collected");
        }
        return false;
    }

    void GetFieldValue(ValueType& value) {
        std::lock_guard<std::mutex> lock{m_mutex};
        value = m_value;
    }

    void CancelUpdateField() { m_cancel = true; }

  private:
    static constexpr int kMaxPasses = 2000;

    // One message of two arguments in the default context: the wrapper's name, then the text.
    void Log(ara::log::LogLevel level, const char* text) const {
        switch (level) {
            case ara::log::LogLevel::kError:
                ara::log::LogError() << m_name << text;
                return;
            case ara::log::LogLevel::kWarn:
                ara::log::LogWarn() << m_name << text;
                return;
            case ara::log::LogLevel::kVerbose:
                ara::log::LogVerbose() << m_name << text;
                return;
            default:
                ara::log::LogInfo() << m_name << text;
                return;
        }
    }

    // The proxy is replaced by the search handler while the receive handler and UpdateField read
    // it on other threads: every access takes a copy of the shared pointer under a lock.
    std::shared_ptr<ProxyClass> Proxy() const {
        std::lock_guard<std::mutex> lock{m_proxyMutex};
        return m_proxy;
    }
    void SetProxy(std::shared_ptr<ProxyClass> proxy) {
        std::shared_ptr<ProxyClass> released;
        {
            std::lock_guard<std::mutex> lock{m_proxyMutex};
            released = std::exchange(m_proxy, std::move(proxy));
        }
        // A running receive handler holds its own copy of the proxy, so dropping ours need not
        // destroy the proxy nor wait for that handler. Ending the subscription does wait, so no
        // handler of a released proxy outlives its release; this happens outside the lock.
        if (released) {
            ((*released).*FieldMember).Unsubscribe();
        }
    }

    ValueType m_value;
    std::mutex m_mutex;
    Callback m_callback;
    std::unique_ptr<px::com::Find_service_handle> m_findHandle;
    std::shared_ptr<ProxyClass> m_proxy;
    std::string m_name;
    std::atomic<bool> m_cancel{false};
    mutable std::mutex m_proxyMutex;
};

}  // namespace tavri::tools

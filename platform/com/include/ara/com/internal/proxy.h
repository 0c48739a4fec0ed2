// Typed client side of generated interfaces: the proxy base with the search operations, and the
// field, event and method members of a proxy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "ara/com/internal/codec.h"
#include "px/com/binding/binding.h"
#include "px/com/types.h"
#include "qm/com/future.h"
#include "qm/com/runtime/instance_id.h"

namespace ara::com::internal::proxy {

namespace detail {

px::com::Find_service_handle StartFind(const std::string& service,
                                       px::com::FindServiceHandler handler,
                                       const qm::com::runtime::Instance_id& instance);
void StopFind(const px::com::Find_service_handle& handle);
px::com::ServiceHandleContainer Find(const std::string& service,
                                     const qm::com::runtime::Instance_id& instance);
std::shared_ptr<px::com::binding::ClientPort> Connect(const px::com::Handle_type& handle,
                                                      std::uint32_t descriptionWord);
void ReportDroppedSample(const std::string& member, const char* reason);

// Sends one call and turns its reply into the result of a future.
template <class M, class... A>
qm::com::Future<typename M::Output> Call(px::com::binding::ClientPort& port,
                                         const A&... arguments) {
    using Output = typename M::Output;
    auto promise = std::make_shared<qm::com::Promise<Output>>();
    auto future = promise->get_future();
    // A caller that waits with get() may read the reply itself.
    promise->set_wait_helper(
        port.Call(M::method_id, EncodeArguments(arguments...),
                  [promise](std::uint8_t code, const std::uint8_t* payload, std::size_t size) {
                      if (code != px::com::someip::reply_code::kOk) {
                          promise->set_exception(ReplyError<M>(code, payload, size));
                          return;
                      }
                      try {
                          if constexpr (std::is_void_v<Output>) {
                              promise->set_value();
                          } else {
                              promise->set_value(DecodeResult<Output>(payload, size));
                          }
                      } catch (...) {
                          promise->set_exception(std::current_exception());
                      }
                  }));
    return future;
}

}  // namespace detail

template <class Service>
class Proxy {
  public:
    using HandleType = px::com::Handle_type;

    static px::com::Find_service_handle StartFindService(
        px::com::FindServiceHandler handler, const qm::com::runtime::Instance_id& instance) {
        return detail::StartFind(Service::service_id, std::move(handler), instance);
    }
    static void StopFindService(const px::com::Find_service_handle& handle) {
        detail::StopFind(handle);
    }
    static px::com::ServiceHandleContainer FindService(
        const qm::com::runtime::Instance_id& instance) {
        return detail::Find(Service::service_id, instance);
    }

    explicit Proxy(const HandleType& handle)
        : m_handle{handle}, m_port{detail::Connect(handle, Service::description_word)} {}
    virtual ~Proxy() = default;
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    const HandleType& GetHandle() const noexcept { return m_handle; }

  protected:
    px::com::binding::ClientPort& Port() const noexcept { return *m_port; }

  private:
    HandleType m_handle;
    std::shared_ptr<px::com::binding::ClientPort> m_port;
};

// A method of a proxy; calling it sends the request and returns the future of its result.
template <class M, class Arguments = typename M::Arguments>
class Method;

template <class M, class... A>
class Method<M, std::tuple<A...>> {
  public:
    explicit Method(px::com::binding::ClientPort& port) : m_port{port} {}

    qm::com::Future<typename M::Output> operator()(const A&... arguments) {
        return detail::Call<M>(m_port, arguments...);
    }

  private:
    px::com::binding::ClientPort& m_port;
};

// The subscription side shared by events and field notifiers.
template <class T>
class EventMember {
  public:
    using SampleType = T;
    using SamplePtr = std::shared_ptr<const T>;
    using SampleContainer = std::vector<SamplePtr>;
    using ReceiveHandler = std::function<void()>;
    using SubscriptionStateChangeHandler = std::function<void(px::com::Subscription_state)>;
    using Filter = std::function<bool(const T&)>;

    EventMember(px::com::binding::ClientPort& port, std::uint16_t eventId, std::string name)
        : m_port{port}, m_eventId{eventId}, m_shared{std::make_shared<Shared>(std::move(name))} {}
    ~EventMember() {
        Unsubscribe();
        // A handler that unsubscribed from inside itself may still be running: wait for it.
        std::shared_ptr<px::com::binding::ClientPort::Subscription> retired;
        {
            std::lock_guard<std::mutex> lock{m_subscriptionMutex};
            retired = std::move(m_retired);
        }
        if (retired) {
            retired->Close();
        }
    }
    EventMember(const EventMember&) = delete;
    EventMember& operator=(const EventMember&) = delete;

    // Set before subscribing to get the value a field sends on subscription.
    void SetReceiveHandler(ReceiveHandler handler) {
        std::lock_guard<std::mutex> lock{m_shared->mutex};
        m_shared->handler = std::move(handler);
    }
    void UnsetReceiveHandler() { SetReceiveHandler(nullptr); }

    // Set before subscribing to hear when the subscription is taken on (kSubscribed) and when the
    // instance is lost (kSubscriptionPending); it runs in order with the receive handler.
    void SetSubscriptionStateChangeHandler(SubscriptionStateChangeHandler handler) {
        std::lock_guard<std::mutex> lock{m_shared->mutex};
        m_shared->stateHandler = std::move(handler);
    }
    void UnsetSubscriptionStateChangeHandler() { SetSubscriptionStateChangeHandler(nullptr); }

    void Subscribe(px::com::Event_cache_update_policy policy, std::size_t cacheSize) {
        std::lock_guard<std::mutex> lock{m_subscriptionMutex};
        if (m_subscription) {
            return;
        }
        {
            std::lock_guard<std::mutex> sharedLock{m_shared->mutex};
            m_shared->policy = policy;
            m_shared->cacheSize = cacheSize == 0 ? 1 : cacheSize;
        }
        m_subscription = m_port.Subscribe(
            m_eventId,
            [shared = m_shared](const std::uint8_t* data, std::size_t size) {
                Receive(*shared, data, size);
            },
            [shared = m_shared](bool subscribed) {
                SubscriptionStateChangeHandler handler;
                {
                    std::lock_guard<std::mutex> sharedLock{shared->mutex};
                    handler = shared->stateHandler;
                }
                if (handler) {
                    handler(subscribed ? px::com::Subscription_state::kSubscribed
                                       : px::com::Subscription_state::kSubscriptionPending);
                }
            });
    }

    // Ends delivery and waits for a running receive handler (unless called from it).
    void Unsubscribe() {
        std::shared_ptr<px::com::binding::ClientPort::Subscription> subscription;
        {
            std::lock_guard<std::mutex> lock{m_subscriptionMutex};
            subscription = std::move(m_subscription);
        }
        if (subscription) {
            subscription->Close();
            {
                std::lock_guard<std::mutex> lock{m_subscriptionMutex};
                m_retired = subscription;
            }
            std::lock_guard<std::mutex> lock{m_shared->mutex};
            m_shared->received.clear();
            m_shared->cache.clear();
        }
    }

    px::com::Subscription_state GetSubscriptionState() const {
        std::lock_guard<std::mutex> lock{m_subscriptionMutex};
        if (!m_subscription) {
            return px::com::Subscription_state::kNotSubscribed;
        }
        return m_subscription->Acknowledged() ? px::com::Subscription_state::kSubscribed
                                              : px::com::Subscription_state::kSubscriptionPending;
    }

    // Takes the samples received since the last update into the cache; false: nothing new.
    bool Update(const Filter& filter = {}) {
        std::lock_guard<std::mutex> lock{m_shared->mutex};
        std::deque<SamplePtr> fresh;
        for (auto& sample : m_shared->received) {
            if (!filter || filter(*sample)) {
                fresh.push_back(std::move(sample));
            }
        }
        m_shared->received.clear();
        if (fresh.empty()) {
            return false;
        }
        auto& cache = m_shared->cache;
        if (m_shared->policy == px::com::Event_cache_update_policy::kNewestN) {
            cache.clear();
        }
        cache.insert(cache.end(), fresh.begin(), fresh.end());
        if (cache.size() > m_shared->cacheSize) {
            cache.erase(cache.begin(), cache.begin() + static_cast<std::ptrdiff_t>(
                                                           cache.size() - m_shared->cacheSize));
        }
        return true;
    }

    // The cached samples, newest first: the first one is the latest value received.
    SampleContainer GetCachedSamples() const {
        std::lock_guard<std::mutex> lock{m_shared->mutex};
        return SampleContainer(m_shared->cache.rbegin(), m_shared->cache.rend());
    }

    // Empties the cache under kNewestN; under kLastN the cache stays.
    void Cleanup() {
        std::lock_guard<std::mutex> lock{m_shared->mutex};
        if (m_shared->policy == px::com::Event_cache_update_policy::kNewestN) {
            m_shared->cache.clear();
        }
    }

  private:
    struct Shared {
        explicit Shared(std::string memberName) : name{std::move(memberName)} {}
        const std::string name;
        std::mutex mutex;
        ReceiveHandler handler;
        SubscriptionStateChangeHandler stateHandler;
        px::com::Event_cache_update_policy policy{px::com::Event_cache_update_policy::kLastN};
        std::size_t cacheSize{1};
        std::deque<SamplePtr> received;
        SampleContainer cache;  // oldest first
    };

    // Runs on the subscription's serial executor: a sample that does not decode is dropped and
    // the handler is not called for it.
    static void Receive(Shared& shared, const std::uint8_t* data, std::size_t size) {
        SamplePtr sample;
        try {
            sample = std::make_shared<const T>(DecodeResult<T>(data, size));
        } catch (const std::exception& error) {
            detail::ReportDroppedSample(shared.name, error.what());
            return;
        }
        ReceiveHandler handler;
        {
            std::lock_guard<std::mutex> lock{shared.mutex};
            shared.received.push_back(std::move(sample));
            while (shared.received.size() > shared.cacheSize) {
                shared.received.pop_front();
            }
            handler = shared.handler;
        }
        if (handler) {
            handler();
        }
    }

    px::com::binding::ClientPort& m_port;
    const std::uint16_t m_eventId;
    std::shared_ptr<Shared> m_shared;
    mutable std::mutex m_subscriptionMutex;
    std::shared_ptr<px::com::binding::ClientPort::Subscription> m_subscription;
    std::shared_ptr<px::com::binding::ClientPort::Subscription> m_retired;
};

template <class E>
class Event : public EventMember<typename E::value_type> {
  public:
    explicit Event(px::com::binding::ClientPort& port)
        : EventMember<typename E::value_type>{port, E::event_id, E::name} {}
};

// A field of a proxy: its notifier as an event, and its Get (and Set, when it has one).
template <class F>
class Field : public EventMember<typename F::value_type> {
  public:
    using FieldType = typename F::value_type;

    explicit Field(px::com::binding::ClientPort& port)
        : EventMember<FieldType>{port, F::notifier_id, F::name}, m_port{port} {}

    qm::com::Future<FieldType> Get() { return detail::Call<typename F::Get>(m_port); }

    template <class G = F>
    qm::com::Future<FieldType> Set(const FieldType& value) {
        return detail::Call<typename G::Set>(m_port, value);
    }

  private:
    px::com::binding::ClientPort& m_port;
};

}  // namespace ara::com::internal::proxy

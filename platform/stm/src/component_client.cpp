#include "ara/stm/component_client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ara/log/logging.h"
#include "platform/stm/StateManagement.h"
#include "px/com/exceptions.h"

namespace ara::stm {

namespace {

using platform::stm::datatypes::ComponentStateRequest;
using platform::stm::proxy::StateManagementProxy;
using px::com::Handle_type;
using px::com::ServiceHandleContainer;

// How many delivered states remember where they came from, for their confirmations. A component
// confirms each state right after it received it; older ones no longer matter.
constexpr std::size_t kRememberedDeliveries = 16;

// One subscription to one state manager instance.
struct Source {
    std::uint64_t number;
    Handle_type handle;
    std::unique_ptr<StateManagementProxy> proxy;
};

// The state of one registration, shared with the runtime's handlers.
//
// The find handler follows the instances of the service and keeps one of them as the active
// source; receive handlers of the active source call the callback. Callbacks are serialised here
// and not by the runtime, since the receive handlers of an old and a new source run on different
// serial executors. The find handler never waits for a source whose callback runs: that callback
// may destroy the client, which waits for the find handler. Such a source is kept as retired and
// destroyed later.
class Registration : public std::enable_shared_from_this<Registration> {
  public:
    Registration(std::string name, StateCallback callback, ComponentClient& client)
        : m_name{std::move(name)}, m_callback{std::move(callback)}, m_client{client} {}

    void Start() {
        auto self = shared_from_this();
        m_search = StateManagementProxy::StartFindService(
            [self](ServiceHandleContainer handles) { self->OnFound(std::move(handles)); },
            qm::com::runtime::Instance_id{"*"});
        ara::log::LogDebug() << "ComponentClient: registered" << m_name;
    }

    void Stop();
    bool Confirm(std::uint32_t identifier, const std::string& state, std::uint32_t result);

  private:
    using Delivered = std::pair<std::uint32_t, std::string>;

    void OnFound(ServiceHandleContainer handles);
    void Connect(const Handle_type& handle);
    void OnRequests(std::uint64_t source, StateManagementProxy& proxy);
    // Moves the retired sources that no callback runs for into doomed; called with the lock.
    void TakeIdleRetiredLocked(std::vector<std::unique_ptr<Source>>& doomed);

    const std::string m_name;
    const StateCallback m_callback;
    ComponentClient& m_client;
    std::optional<px::com::Find_service_handle> m_search;

    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_closed{false};
    // The running callback: the source it came from and the thread it runs on.
    bool m_calling{false};
    std::uint64_t m_callingSource{0};
    std::thread::id m_caller;
    std::uint64_t m_lastSource{0};
    std::unique_ptr<Source> m_active;
    std::vector<std::unique_ptr<Source>> m_retired;
    // The last state delivered from the active source: a notification that repeats it is about
    // another component.
    std::optional<Delivered> m_lastDelivered;
    // Identifier and source of recently delivered states, newest last.
    std::deque<std::pair<std::uint32_t, std::uint64_t>> m_deliveries;
};

void Registration::OnFound(ServiceHandleContainer handles) {
    std::vector<std::unique_ptr<Source>> doomed;
    std::optional<Handle_type> target;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return;
        }
        if (m_active &&
            std::find(handles.begin(), handles.end(), m_active->handle) == handles.end()) {
            ara::log::LogDebug() << "ComponentClient: state manager gone" << m_name
                                 << m_active->handle.GetInstanceId().to_string();
            m_retired.push_back(std::move(m_active));
        }
        TakeIdleRetiredLocked(doomed);
        if (!m_active && !handles.empty()) {
            target = handles.front();
        }
    }
    // Waits for their receive handlers, which never call the callback any more.
    doomed.clear();
    if (target) {
        Connect(*target);
    }
}

void Registration::Connect(const Handle_type& handle) {
    auto source = std::make_unique<Source>(Source{0, handle, nullptr});
    source->proxy = std::make_unique<StateManagementProxy>(handle);
    StateManagementProxy& proxy = *source->proxy;
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_closed) {
            return;
        }
        source->number = ++m_lastSource;
        proxy.RequestedStates.SetReceiveHandler([self = shared_from_this(), number = source->number,
                                                 &proxy] { self->OnRequests(number, proxy); });
        m_active = std::move(source);
        m_lastDelivered.reset();
    }
    ara::log::LogDebug() << "ComponentClient: following state manager" << m_name
                         << handle.GetInstanceId().to_string();
    // Only the find handler and Stop, which waits for the find handler, destroy the source.
    proxy.RequestedStates.Subscribe(px::com::Event_cache_update_policy::kNewestN, 1);
}

void Registration::OnRequests(std::uint64_t source, StateManagementProxy& proxy) {
    proxy.RequestedStates.Update();
    const auto samples = proxy.RequestedStates.GetCachedSamples();
    if (samples.empty()) {
        return;
    }
    const auto& requests = *samples.front();
    const auto mine =
        std::find_if(requests.begin(), requests.end(),
                     [&](const ComponentStateRequest& r) { return r.component == m_name; });

    std::unique_lock<std::mutex> lock{m_mutex};
    m_idle.wait(lock, [this] { return !m_calling || m_closed; });
    if (m_closed || !m_active || m_active->number != source) {
        return;
    }
    if (mine == requests.end()) {
        // The same state set again later is a new request.
        m_lastDelivered.reset();
        return;
    }
    Delivered delivered{mine->identifier, mine->state};
    if (m_lastDelivered == delivered) {
        return;
    }
    m_lastDelivered = delivered;
    m_deliveries.emplace_back(delivered.first, source);
    if (m_deliveries.size() > kRememberedDeliveries) {
        m_deliveries.pop_front();
    }
    m_calling = true;
    m_callingSource = source;
    m_caller = std::this_thread::get_id();
    lock.unlock();

    ara::log::LogDebug() << "ComponentClient: state received" << m_name << delivered.first
                         << delivered.second;
    try {
        m_callback(m_client, delivered.first, delivered.second);
    } catch (const std::exception& error) {
        ara::log::LogError() << "ComponentClient: the state callback failed" << m_name
                             << delivered.first << delivered.second << error.what();
    } catch (...) {
        ara::log::LogError() << "ComponentClient: the state callback failed" << m_name
                             << delivered.first << delivered.second;
    }

    lock.lock();
    m_calling = false;
    m_caller = std::thread::id{};
    lock.unlock();
    m_idle.notify_all();
}

void Registration::TakeIdleRetiredLocked(std::vector<std::unique_ptr<Source>>& doomed) {
    for (auto& retired : m_retired) {
        if (!(m_calling && m_callingSource == retired->number)) {
            doomed.push_back(std::move(retired));
        }
    }
    m_retired.erase(std::remove(m_retired.begin(), m_retired.end(), nullptr), m_retired.end());
}

bool Registration::Confirm(std::uint32_t identifier, const std::string& state,
                           std::uint32_t result) {
    std::lock_guard<std::mutex> lock{m_mutex};
    Source* target = nullptr;
    const auto delivery =
        std::find_if(m_deliveries.rbegin(), m_deliveries.rend(),
                     [&](const auto& entry) { return entry.first == identifier; });
    if (delivery != m_deliveries.rend()) {
        // A source no longer followed is gone for its states, also when its instance is back:
        // that instance's state is delivered again and confirmed from the new source.
        if (m_active && m_active->number == delivery->second) {
            target = m_active.get();
        }
        m_deliveries.erase(std::next(delivery).base());
    } else {
        // Not a state this client delivered recently: the current state manager judges it.
        target = m_active.get();
    }
    if (m_closed || target == nullptr) {
        ara::log::LogWarn() << "ComponentClient: no state manager to confirm to" << m_name
                            << identifier << state;
        return false;
    }
    // Sending never blocks, and the source cannot go while the lock is held.
    try {
        target->proxy->ConfirmComponentState(m_name, identifier, state, result)
            .then([name = m_name, identifier](qm::com::Future<void> done) {
                try {
                    done.get();
                } catch (const std::exception& error) {
                    ara::log::LogWarn() << "ComponentClient: confirmation failed" << name
                                        << identifier << error.what();
                }
            });
    } catch (const px::com::Service_not_available_exception& error) {
        ara::log::LogWarn() << "ComponentClient: no state manager to confirm to" << m_name
                            << identifier << state << error.what();
        return false;
    }
    ara::log::LogDebug() << "ComponentClient: state confirmed" << m_name << identifier << state
                         << result;
    return true;
}

void Registration::Stop() {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_closed = true;
    }
    // Receive handlers waiting for their turn give up now.
    m_idle.notify_all();
    if (m_search) {
        StateManagementProxy::StopFindService(*m_search);
        // The search holds its handler, which holds this registration.
        m_search.reset();
    }
    std::vector<std::unique_ptr<Source>> doomed;
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_idle.wait(lock, [this] { return !m_calling || m_caller == std::this_thread::get_id(); });
        if (m_active) {
            doomed.push_back(std::move(m_active));
        }
        for (auto& retired : m_retired) {
            doomed.push_back(std::move(retired));
        }
        m_retired.clear();
    }
    // Waits for their receive handlers, except the one this call comes from.
    doomed.clear();
    ara::log::LogDebug() << "ComponentClient: registration ended" << m_name;
}

class ComponentClientImpl final : public ComponentClient {
  public:
    ComponentClientImpl(std::string name, StateCallback callback)
        : m_registration{
              std::make_shared<Registration>(std::move(name), std::move(callback), *this)} {
        m_registration->Start();
    }
    ~ComponentClientImpl() override { m_registration->Stop(); }

    bool ConfirmComponentState(std::uint32_t identifier, const std::string& state,
                               std::uint32_t result) override {
        return m_registration->Confirm(identifier, state, result);
    }

  private:
    std::shared_ptr<Registration> m_registration;
};

}  // namespace

std::unique_ptr<ComponentClient> createComponentClient(const std::string& name,
                                                       StateCallback callback) {
    if (name.empty()) {
        throw std::invalid_argument("a component client needs a component name");
    }
    if (!callback) {
        throw std::invalid_argument("a component client needs a state callback");
    }
    return std::make_unique<ComponentClientImpl>(name, std::move(callback));
}

}  // namespace ara::stm

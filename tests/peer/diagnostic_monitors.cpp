#include "diagnostic_monitors.hpp"

#include <condition_variable>
#include <mutex>

#include "px/dm/dem/DiagnosticMonitor.h"

namespace tdia::peer {

namespace {
using Monitor = px::dm::dem::DiagnosticMonitor;
using MonitorProxy = px::dm::dem::proxy::DiagnosticMonitorProxy;
// Enough for any burst a test makes before the handler takes the actions.
constexpr std::size_t kActionsPerUpdate = 1024;
}  // namespace

class DiagnosticMonitorWatcher::Follower {
  public:
    explicit Follower(const std::string& instance)
        : m_search{MonitorProxy::StartFindService(
              [this](px::com::ServiceHandleContainer handles) { Found(handles); },
              qm::com::runtime::Instance_id{instance})} {}

    ~Follower() {
        MonitorProxy::StopFindService(m_search);
        std::shared_ptr<MonitorProxy> proxy;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            proxy = std::move(m_proxy);
        }
        if (proxy) {
            proxy->MonitorAction.Unsubscribe();
        }
    }

    std::shared_ptr<MonitorProxy> Proxy() const {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_proxy;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::uint8_t> m_actions;
    bool m_subscribed{false};

  private:
    void Found(const px::com::ServiceHandleContainer& handles) {
        std::shared_ptr<MonitorProxy> released;
        std::shared_ptr<MonitorProxy> proxy;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (handles.empty()) {
                released = std::move(m_proxy);
                m_subscribed = false;
            } else if (!m_proxy) {
                proxy = std::make_shared<MonitorProxy>(handles.front());
                m_proxy = proxy;
            }
        }
        if (released) {
            released->MonitorAction.Unsubscribe();
        }
        if (proxy) {
            auto* raw = proxy.get();
            proxy->MonitorAction.SetReceiveHandler([this, raw] { Received(*raw); });
            // Subscribed once the application has taken the subscription on: an action it sends
            // from then on arrives.
            proxy->MonitorAction.SetSubscriptionStateChangeHandler(
                [this](px::com::Subscription_state state) {
                    {
                        std::lock_guard<std::mutex> lock{m_mutex};
                        m_subscribed = state == px::com::Subscription_state::kSubscribed;
                    }
                    m_changed.notify_all();
                });
            proxy->MonitorAction.Subscribe(px::com::Event_cache_update_policy::kNewestN,
                                           kActionsPerUpdate);
        }
    }

    void Received(MonitorProxy& proxy) {
        if (!proxy.MonitorAction.Update()) {
            return;
        }
        const auto samples = proxy.MonitorAction.GetCachedSamples();
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            // Newest first: the oldest goes in first.
            for (auto sample = samples.rbegin(); sample != samples.rend(); ++sample) {
                m_actions.push_back(static_cast<std::uint8_t>(**sample));
            }
        }
        proxy.MonitorAction.Cleanup();
        m_changed.notify_all();
    }

    std::shared_ptr<MonitorProxy> m_proxy;
    px::com::Find_service_handle m_search;
};

DiagnosticMonitorWatcher::DiagnosticMonitorWatcher(const std::string& instance)
    : m_follower{std::make_unique<Follower>(instance)} {}

DiagnosticMonitorWatcher::~DiagnosticMonitorWatcher() = default;

bool DiagnosticMonitorWatcher::WaitForSubscription(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_follower->m_mutex};
    return m_follower->m_changed.wait_for(lock, timeout, [&] { return m_follower->m_subscribed; });
}

std::vector<std::uint8_t> DiagnosticMonitorWatcher::Actions() const {
    std::lock_guard<std::mutex> lock{m_follower->m_mutex};
    return m_follower->m_actions;
}

std::vector<std::uint8_t> DiagnosticMonitorWatcher::WaitForActions(
    std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock{m_follower->m_mutex};
    m_follower->m_changed.wait_for(lock, timeout,
                                   [&] { return m_follower->m_actions.size() >= count; });
    return m_follower->m_actions;
}

bool DiagnosticMonitorWatcher::InitMonitor(std::uint8_t reason,
                                           std::chrono::milliseconds timeout) const {
    const auto proxy = m_follower->Proxy();
    if (!proxy) {
        return false;
    }
    try {
        // A call to an instance that has just gone throws at once.
        auto answer = proxy->InitMonitor(reason);
        if (answer.wait_for(timeout) != qm::com::FutureStatus::kReady) {
            return false;
        }
        answer.get();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tdia::peer

// Watches, through this process's runtime, for the application's last offer: the application
// offers its services in a fixed order, so the last one seen means all are. In the example
// store's adaptive partition that is the rolling-mode monitor, after the extension's services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "px/com/binding/binding.h"

namespace tdia::bench {

class LastOfferWatch {
  public:
    using Clock = std::chrono::steady_clock;

    LastOfferWatch()
        : m_search{px::com::binding::StartFind("px::dm::dem::DiagnosticMonitor", "395544",
                                               [this](std::vector<px::com::binding::Offer> offers) {
                                                   std::lock_guard<std::mutex> lock{m_mutex};
                                                   if (!offers.empty() && !m_seen) {
                                                       m_seen = Clock::now();
                                                       m_changed.notify_all();
                                                   }
                                               })} {}
    ~LastOfferWatch() { m_search->Stop(); }
    LastOfferWatch(const LastOfferWatch&) = delete;
    LastOfferWatch& operator=(const LastOfferWatch&) = delete;

    // When the offer was first seen; nothing after the time-out.
    std::optional<Clock::time_point> Wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_changed.wait_for(lock, timeout, [this] { return m_seen.has_value(); });
        return m_seen;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Clock::time_point> m_seen;
    std::shared_ptr<px::com::binding::FindRegistration> m_search;
};

}  // namespace tdia::bench

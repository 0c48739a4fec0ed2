#include <algorithm>
#include <vector>

#include "internal.h"

namespace px::com::binding {

namespace {
// The gates whose calls run on this thread, innermost last.
thread_local std::vector<const HandlerGate*> t_running;
}  // namespace

bool HandlerGate::Run(const std::function<void()>& call) {
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (!m_open) {
            return false;
        }
        ++m_running;
    }
    t_running.push_back(this);
    try {
        call();
    } catch (const std::exception& error) {
        internal::Incident(ara::log::LogLevel::kError, "handler failed",
                           {{"handler", m_what}, {"exception", error.what()}});
    } catch (...) {
        internal::Incident(ara::log::LogLevel::kError, "handler failed",
                           {{"handler", m_what}, {"exception", "not a standard exception"}});
    }
    t_running.pop_back();
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        --m_running;
    }
    m_idle.notify_all();
    return true;
}

void HandlerGate::Open() {
    std::lock_guard<std::mutex> lock{m_mutex};
    m_open = true;
}

void HandlerGate::Close() {
    const auto own = std::count(t_running.begin(), t_running.end(), this);
    std::unique_lock<std::mutex> lock{m_mutex};
    m_open = false;
    m_idle.wait(lock, [&] { return m_running == own; });
}

bool HandlerGate::IsOpen() const {
    std::lock_guard<std::mutex> lock{m_mutex};
    return m_open;
}

}  // namespace px::com::binding

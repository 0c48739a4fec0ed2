#include <algorithm>
#include <vector>

#include "internal.h"

namespace px::com::binding {

namespace {
// The gates whose calls run on this thread, innermost last.
thread_local std::vector<const HandlerGate*> t_running;
// Each Close that waits adds this to the gate's count of running calls, so that a call that
// leaves meanwhile wakes it, even once the gate has been opened again.
constexpr int kClosing = 1 << 16;
}  // namespace

bool HandlerGate::Run(const std::function<void()>& call) {
    m_running.fetch_add(1);
    if (!m_open.load()) {
        Leave();
        return false;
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
    Leave();
    return true;
}

void HandlerGate::Leave() {
    if (m_running.fetch_sub(1) > kClosing) {
        // A Close waits; it looks at the count under the lock.
        { std::lock_guard<std::mutex> lock{m_mutex}; }
        m_idle.notify_all();
    }
}

void HandlerGate::Open() {
    m_open.store(true);
}

void HandlerGate::Close() {
    const auto own = static_cast<int>(std::count(t_running.begin(), t_running.end(), this));
    std::unique_lock<std::mutex> lock{m_mutex};
    m_running.fetch_add(kClosing);
    m_open.store(false);
    m_idle.wait(lock, [&] { return m_running.load() % kClosing == own; });
    m_running.fetch_sub(kClosing);
}

bool HandlerGate::IsOpen() const {
    return m_open.load();
}

}  // namespace px::com::binding

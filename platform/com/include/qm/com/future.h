// Futures and promises of the binding. A future is satisfied once, with a value or an exception;
// get() hands the result over once and leaves the future without state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace qm::com {

enum class FutureStatus : std::uint8_t { kReady = 0, kTimeout = 1 };

// Brings a future's result on the thread that waits for it, instead of that thread sleeping until
// another one brings it: the caller of a method reading the reply itself.
class WaitHelper {
  public:
    virtual ~WaitHelper() = default;
    // Works on the waiting thread until `ready` holds, or returns as soon as it cannot bring the
    // result (the waiter then sleeps until another thread does).
    virtual void HelpUntil(const std::function<bool()>& ready) = 0;
    // The waiter waits without helping (for a bounded time, or through a continuation): what the
    // helper would have done on its thread must be done without it.
    virtual void Leave() = 0;
};

template <class T>
class Future;
template <class T>
class Promise;

namespace detail {

struct Unit {};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// The state a promise and its future share.
template <class T>
class SharedState {
  public:
    using Continuation = std::function<void()>;

    void SetValue(Stored<T>&& value) {
        Complete([&] { m_value.emplace(std::move(value)); });
    }
    void SetException(std::exception_ptr error) {
        Complete([&] { m_error = std::move(error); });
    }

    // Once ready, the value or exception no longer changes: a state found ready is read without
    // the lock.
    bool IsReady() const { return m_ready.load(std::memory_order_acquire); }

    // With a helper, the waiting thread works towards the result itself first.
    void Wait() const {
        if (IsReady()) {
            return;
        }
        std::shared_ptr<WaitHelper> helper;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (IsReady()) {
                return;
            }
            helper = m_helper;
        }
        if (helper) {
            helper->HelpUntil([this] { return IsReady(); });
        }
        std::unique_lock<std::mutex> lock{m_mutex};
        m_changed.wait(lock, [this] { return IsReady(); });
    }

    void SetHelper(std::shared_ptr<WaitHelper> helper) {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (!IsReady()) {
            m_helper = std::move(helper);
        }
    }

    template <class Rep, class Period>
    bool WaitFor(const std::chrono::duration<Rep, Period>& timeout) const {
        if (IsReady()) {
            return true;
        }
        LeaveHelper();
        std::unique_lock<std::mutex> lock{m_mutex};
        return m_changed.wait_for(lock, timeout, [this] { return IsReady(); });
    }

    Stored<T> Take() {
        Wait();
        if (m_error) {
            std::rethrow_exception(m_error);
        }
        return std::move(*m_value);
    }

    // Runs the continuation once the state is satisfied: at once, on this thread, if it already
    // is; otherwise on the thread that satisfies it.
    void OnReady(Continuation continuation) {
        LeaveHelper();
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (!IsReady()) {
                m_continuation = std::move(continuation);
                return;
            }
        }
        continuation();
    }

  private:
    void LeaveHelper() const {
        std::shared_ptr<WaitHelper> helper;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            helper = m_helper;
        }
        if (helper) {
            helper->Leave();
        }
    }

    template <class Store>
    void Complete(Store store) {
        Continuation continuation;
        std::shared_ptr<WaitHelper> helper;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (IsReady()) {
                throw std::future_error(std::future_errc::promise_already_satisfied);
            }
            store();
            m_ready.store(true, std::memory_order_release);
            continuation = std::move(m_continuation);
            helper = std::move(m_helper);
        }
        m_changed.notify_all();
        if (continuation) {
            continuation();
        }
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    // Set under the mutex, after the value or exception.
    std::atomic<bool> m_ready{false};
    std::optional<Stored<T>> m_value;
    std::exception_ptr m_error;
    Continuation m_continuation;
    std::shared_ptr<WaitHelper> m_helper;
};

}  // namespace detail

template <class T>
class Future {
  public:
    Future() noexcept = default;
    Future(Future&&) noexcept = default;
    Future& operator=(Future&&) noexcept = default;
    Future(const Future&) = delete;
    Future& operator=(const Future&) = delete;

    bool valid() const noexcept { return static_cast<bool>(m_state); }

    // The value, or the stored exception rethrown. Throws std::future_error without state.
    T get() {
        auto state = Release();
        if constexpr (std::is_void_v<T>) {
            state->Take();
        } else {
            return state->Take();
        }
    }

    void wait() const { State().Wait(); }

    template <class Rep, class Period>
    FutureStatus wait_for(const std::chrono::duration<Rep, Period>& timeout) const {
        return State().WaitFor(timeout) ? FutureStatus::kReady : FutureStatus::kTimeout;
    }

    bool is_ready() const { return State().IsReady(); }

    // Calls func with this future once it is satisfied (at once when it already is) and returns
    // a future of func's result. This future is left without state.
    template <class F>
    auto then(F&& func) -> Future<std::invoke_result_t<F, Future<T>>>;

  private:
    friend class Promise<T>;
    explicit Future(std::shared_ptr<detail::SharedState<T>> state) : m_state{std::move(state)} {}

    detail::SharedState<T>& State() const {
        if (!m_state) {
            throw std::future_error(std::future_errc::no_state);
        }
        return *m_state;
    }

    std::shared_ptr<detail::SharedState<T>> Release() {
        State();
        return std::move(m_state);
    }

    std::shared_ptr<detail::SharedState<T>> m_state;
};

template <class T>
class Promise {
  public:
    Promise() : m_state{std::make_shared<detail::SharedState<T>>()} {}
    Promise(Promise&&) noexcept = default;
    Promise& operator=(Promise&&) noexcept = default;
    Promise(const Promise&) = delete;
    Promise& operator=(const Promise&) = delete;
    ~Promise() {
        // A promise given up unsatisfied breaks its future instead of leaving it waiting.
        if (m_state && !m_state->IsReady() && m_state.use_count() > 1) {
            try {
                m_state->SetException(
                    std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
            } catch (...) {
            }
        }
    }

    Future<T> get_future() {
        if (m_retrieved) {
            throw std::future_error(std::future_errc::future_already_retrieved);
        }
        m_retrieved = true;
        return Future<T>{m_state};
    }

    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void set_value(const U& value) {
        m_state->SetValue(detail::Stored<T>{value});
    }
    // Only for a value that may be moved from: U is never deduced here, so an lvalue takes the
    // overload above and is copied, never emptied.
    template <class U = T, std::enable_if_t<!std::is_void_v<U>, int> = 0>
    void set_value(std::remove_reference_t<U>&& value) {
        m_state->SetValue(std::move(value));
    }
    template <class U = T, std::enable_if_t<std::is_void_v<U>, int> = 0>
    void set_value() {
        m_state->SetValue(detail::Unit{});
    }

    void set_exception(std::exception_ptr error) { m_state->SetException(std::move(error)); }

    // What get() and wait() of the future let work towards the result on the waiting thread;
    // wait_for() and then() wait as they do without it.
    void set_wait_helper(std::shared_ptr<WaitHelper> helper) {
        if (helper) {
            m_state->SetHelper(std::move(helper));
        }
    }

    // Stores a copy of an exception object, keeping its dynamic type.
    template <class E,
              std::enable_if_t<std::is_base_of_v<std::exception, std::decay_t<E>>, int> = 0>
    void set_exception(E&& error) {
        m_state->SetException(std::make_exception_ptr(std::forward<E>(error)));
    }

  private:
    std::shared_ptr<detail::SharedState<T>> m_state;
    bool m_retrieved{false};
};

// A future that already holds its value.
template <class T>
Future<T> MakeReadyFuture(T value) {
    Promise<T> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
}

inline Future<void> MakeReadyFuture() {
    Promise<void> promise;
    promise.set_value();
    return promise.get_future();
}

template <class T>
template <class F>
auto Future<T>::then(F&& func) -> Future<std::invoke_result_t<F, Future<T>>> {
    using R = std::invoke_result_t<F, Future<T>>;
    auto state = Release();
    auto next = std::make_shared<Promise<R>>();
    auto result = next->get_future();
    auto* raw = state.get();
    raw->OnReady([state = std::move(state), next, func = std::forward<F>(func)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                func(Future<T>{std::move(state)});
                next->set_value();
            } else {
                next->set_value(func(Future<T>{std::move(state)}));
            }
        } catch (...) {
            next->set_exception(std::current_exception());
        }
    });
    return result;
}

}  // namespace qm::com

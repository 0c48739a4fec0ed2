// A clock that a test moves on by hand: the Diagnostic Manager's timers fire when the test
// advances past their time, in the order of that time, on the test's own thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/clock.hpp"

namespace tdia::test {

class ManualClock : public tdia::dm::Clock {
  public:
    std::unique_ptr<tdia::dm::Timer> MakeTimer() override {
        auto timer = std::make_unique<ManualTimer>(*this);
        m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(),
                                      [](const auto& weak) { return weak.expired(); }),
                       m_timers.end());
        m_timers.push_back(timer->m_state);
        return timer;
    }

    // Moves time on by the given span, firing each timer that falls due on the way at its time.
    void Advance(std::chrono::milliseconds by) {
        const auto until = m_now + by;
        for (;;) {
            std::shared_ptr<State> next;
            for (const auto& weak : m_timers) {
                const auto state = weak.lock();
                if (state && state->armed && state->due <= until &&
                    (!next || state->due < next->due ||
                     (state->due == next->due && state->start < next->start))) {
                    next = state;
                }
            }
            if (!next) {
                break;
            }
            m_now = next->due;
            next->armed = false;
            const auto fire = std::move(next->fire);
            fire();
        }
        m_now = until;
    }

    std::chrono::milliseconds Now() const { return m_now; }

  private:
    struct State {
        bool armed{false};
        std::chrono::milliseconds due{};
        std::uint64_t start{};
        std::function<void()> fire;
    };

    class ManualTimer : public tdia::dm::Timer {
      public:
        explicit ManualTimer(ManualClock& clock)
            : m_clock{clock}, m_state{std::make_shared<State>()} {}
        void Start(std::chrono::milliseconds after, std::function<void()> fire) override {
            m_state->armed = true;
            m_state->due = m_clock.m_now + after;
            m_state->start = ++m_clock.m_starts;
            m_state->fire = std::move(fire);
        }
        void Cancel() override {
            m_state->armed = false;
            m_state->fire = nullptr;
        }

      private:
        friend class ManualClock;
        ManualClock& m_clock;
        std::shared_ptr<State> m_state;
    };

    std::chrono::milliseconds m_now{0};
    std::uint64_t m_starts{0};
    std::vector<std::weak_ptr<State>> m_timers;
};

}  // namespace tdia::test

// The security access attempts of the ECU, not of a tester, so that reconnecting gains a guesser
// nothing: wrong keys are counted, and after the last one allowed every request for a seed is
// refused for the configured delay.
#pragma once

#include <cstdint>
#include <memory>

#include "config.hpp"
#include "core/clock.hpp"

namespace tdia::dm {

class SecurityAttempts {
  public:
    SecurityAttempts(const Config& config, Clock& clock);

    bool Delayed() const { return m_delayed; }
    std::uint32_t Failures() const { return m_failures; }
    // A wrong key: counted; true when it was the last allowed, and the delay starts.
    bool Failed();
    // The right key: the count starts again.
    void Succeeded() { m_failures = 0; }
    // A reset gives no new attempts: the count stays, and a delay that runs starts again in full.
    void OnEcuReset();
    void Stop();

  private:
    void StartDelay();

    const Config& m_config;
    std::uint32_t m_failures{0};
    bool m_delayed{false};
    std::unique_ptr<Timer> m_delay;
};

}  // namespace tdia::dm

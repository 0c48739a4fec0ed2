// The entity's identity for vehicle announcements and identification answers, with the VIN read
// from the application's VIN source when one is configured.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app_link.hpp"
#include "config.hpp"
#include "core/clock.hpp"
#include "doip_codec.hpp"

namespace tdia::dm::doip {

class IdentitySource : public std::enable_shared_from_this<IdentitySource> {
  public:
    using Then = std::function<void(const EntityIdentity&)>;

    IdentitySource(const Config& config, AppLink& app, Clock& clock);

    // then gets the identity on the loop, with the VIN unknown when its source does not answer
    // in time.
    void WithIdentity(Then then);
    // Drops the answers that wait.
    void Stop();

  private:
    struct Ask {
        std::unique_ptr<Timer> timer;
        EntityIdentity identity;
        Then then;
    };

    void OnVin(std::uint8_t code, const Bytes& payload);
    std::unique_ptr<Ask> Take(const Ask* ask);

    const Config& m_config;
    AppLink& m_app;
    Clock& m_clock;
    // The answers waiting for the VIN source's call, while one runs.
    bool m_vinCallRunning{false};
    std::vector<std::unique_ptr<Ask>> m_waiting;
};

}  // namespace tdia::dm::doip

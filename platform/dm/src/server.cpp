#include "server.hpp"

#include "asio_clock.hpp"
#include "core/ecu.hpp"
#include "doip/entity.hpp"
#include "uds/services.hpp"

namespace tdia::dm {

class Server::Impl {
  public:
    Impl(boost::asio::io_context& io, Config config, AppLink& app)
        : clock{SteadyClock(io)},
          ecu{std::move(config), app, *clock},
          services{ecu.Configuration()},
          entity{std::make_shared<doip::Entity>(io, ecu, services)} {}

    void Stop() {
        entity->Stop();
        ecu.Stop();
    }

    std::unique_ptr<Clock> clock;
    Ecu ecu;
    uds::Services services;
    std::shared_ptr<doip::Entity> entity;
};

Server::Server(boost::asio::io_context& io, Config config, AppLink& app)
    : m_impl{std::make_shared<Impl>(io, std::move(config), app)} {
    // The group of every DTC as the application names it.
    constexpr std::uint32_t kEveryGroup = 0xFFFFFFFFU;
    app.OfferEventMemory([weak = std::weak_ptr<Impl>{m_impl}](std::uint32_t group) {
        if (auto self = weak.lock()) {
            self->ecu.Faults().Clear(group == kEveryGroup ? dtc::kAllGroups : group);
        }
    });
    app.WatchMonitors(
        [weak = std::weak_ptr<Impl>{m_impl}](const std::string& instance, std::uint8_t report) {
            if (auto self = weak.lock()) {
                self->ecu.Faults().OnMonitorReport(instance, report);
            }
        },
        [weak = std::weak_ptr<Impl>{m_impl}](const std::string& instance) {
            if (auto self = weak.lock()) {
                self->ecu.Faults().OnMonitorSubscribed(instance);
            }
        });
}

Server::~Server() {
    m_impl->Stop();
}

void Server::Start(const std::string& address, std::uint16_t port) {
    m_impl->entity->Start(address, port);
}

void Server::Stop() {
    m_impl->Stop();
}

std::uint16_t Server::Port() const {
    return m_impl->entity->Port();
}

}  // namespace tdia::dm

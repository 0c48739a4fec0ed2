/*
 * Logs each checkpoint with the client's instance name and then sends a watchdog notification to
 * the service manager, whatever the entity or checkpoint id. SupervisionEntity keeps only a
 * reference to its Phm_client, which must outlive it.
 */
#include "ara/phm/supervision.h"

#include "ara/log/logging.h"
#include "platform/service_manager.h"

namespace ara::phm {

Phm_client::Phm_client(std::string instance) : m_instance{std::move(instance)} {
    ara::log::LogDebug() << "Phm_client: supervision instance" << m_instance;
}

Phm_client::~Phm_client() = default;

SupervisionEntity::SupervisionEntity(Phm_client& client) noexcept : m_client{client} {}

SupervisionEntity::~SupervisionEntity() = default;

void SupervisionEntity::CheckpointReached(std::uint16_t entity, std::uint16_t checkpoint) noexcept {
    ara::log::LogDebug() << "SupervisionEntity: checkpoint reached" << m_client.Instance() << entity
                         << checkpoint;
    platform::NotifyServiceManager("WATCHDOG=1");
}

}  // namespace ara::phm

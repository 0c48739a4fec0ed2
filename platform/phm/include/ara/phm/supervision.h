// Health supervision (ara::phm). The stand-in logs every checkpoint and passes it on to a
// service manager as a watchdog notification.
#pragma once

#include <cstdint>
#include <string>

namespace ara::phm {

class Phm_client {
  public:
    explicit Phm_client(std::string instance);
    ~Phm_client();
    Phm_client(const Phm_client&) = delete;
    Phm_client& operator=(const Phm_client&) = delete;

    const std::string& Instance() const noexcept { return m_instance; }

  private:
    std::string m_instance;
};

class SupervisionEntity {
  public:
    explicit SupervisionEntity(Phm_client& client) noexcept;
    ~SupervisionEntity();
    SupervisionEntity(const SupervisionEntity&) = delete;
    SupervisionEntity& operator=(const SupervisionEntity&) = delete;

    void CheckpointReached(std::uint16_t entity, std::uint16_t checkpoint) noexcept;

  private:
    Phm_client& m_client;
};

}  // namespace ara::phm

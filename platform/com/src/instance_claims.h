// Which process of the runtime directory offers an instance: one offer of an instance at a time,
// whichever processes of the user share the directory. Each instance is a byte of one lock file
// there; the process that offers it holds a lock on that byte, which the system releases when
// the process ends, however it ends. So a process that has gone never keeps an instance from
// being offered, and the holder of a lock is known by its process identifier.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace px::com::binding::internal {

class InstanceClaims {
  public:
    // The lock file in the directory; without it (logged) every claim succeeds.
    explicit InstanceClaims(const std::string& directory);
    ~InstanceClaims();
    InstanceClaims(const InstanceClaims&) = delete;
    InstanceClaims& operator=(const InstanceClaims&) = delete;

    // 0 once this process holds the instance, else the process that holds it (-1: a process
    // whose number is not known here).
    pid_t Claim(const std::string& service, const std::string& instance);
    void Release(const std::string& service, const std::string& instance);

  private:
    // The lock of a process belongs to the process, not to the descriptor: this descriptor is
    // the only one the process opens on the file, since closing any would release them all.
    int m_fd{-1};
    std::mutex m_mutex;
};

// The name of the lock file in the runtime directory.
inline constexpr const char* kClaimsFile = "instances.lock";

}  // namespace px::com::binding::internal

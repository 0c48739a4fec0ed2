#include "platform/service_manager.h"

#include <systemd/sd-daemon.h>

namespace platform {

bool NotifyServiceManager(const char* state) noexcept {
    return sd_notify(0, state) > 0;
}

}  // namespace platform

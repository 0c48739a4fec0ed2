// Notifications to the service manager that started the process (NOTIFY_SOCKET). Without such a
// socket nothing is sent; a failed notification is never fatal.
#pragma once

namespace platform {

// Sends one notification line such as "READY=1"; true when it was delivered.
bool NotifyServiceManager(const char* state) noexcept;

}  // namespace platform

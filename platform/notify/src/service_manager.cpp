#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The address named by NOTIFY_SOCKET: a file-system path, or with a leading '@' a name in the
// abstract namespace. False when there is none or it does not fit.
bool NotifyAddress(sockaddr_un& address, socklen_t& length) {
    const char* const name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (name[0] != '/' && name[0] != '@')) {
        return false;
    }
    const std::size_t size = std::strlen(name);
    if (size < 2 || size > sizeof(address.sun_path)) {
        return false;
    }
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, size);
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
    return true;
}

}  // namespace

bool NotifyServiceManager(const char* state) noexcept {
    sockaddr_un address{};
    socklen_t length = 0;
    if (state == nullptr || !NotifyAddress(address, length)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A service manager that does not read its socket must not hold up the caller: a full
    // socket loses this notification instead.
    const std::size_t size = std::strlen(state);
    const ssize_t sent = ::sendto(fd, state, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(size);
}

}  // namespace platform

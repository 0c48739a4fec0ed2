// The runtime directory in which the processes of one user find each other: each listens on a
// socket there named after its process identifier ("<pid>.sock"). The directory must belong to
// the user and be closed to everybody else, or another user could see or fake offers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace px::com::binding::internal {

// The runtime directory the platform setting names (else $XDG_RUNTIME_DIR/tdia-com, else
// /tmp/tdia-com-<uid>), or "off".
std::string DirectoryFromSetting();

// Creates the directory, or accepts an existing one only when it is a real directory of this
// user that nobody else may enter; false (logged) when it cannot be used.
bool PrepareDirectory(const std::string& path);

// The sockets in the directory ("*.sock"), with their paths.
std::vector<std::string> SocketsIn(const std::string& directory);

// Removes the socket of a process that is gone, if it is a socket of this user.
void RemoveStaleSocket(const std::string& path);

// Who is at the other end of a connected local socket.
struct PeerCredentials {
    bool known{false};
    pid_t pid{0};
    uid_t uid{static_cast<uid_t>(-1)};
};
PeerCredentials CredentialsOf(int fd);

std::string ErrorText(int error);

}  // namespace px::com::binding::internal

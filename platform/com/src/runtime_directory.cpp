/*
 * Helpers for the per-user runtime directory: choose its path from the environment, check it
 * before use, list the sockets in it, remove the socket of a process that is gone, and ask the
 * kernel who is at the far end of a local connection.
 */
#include "runtime_directory.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "transport.h"

namespace px::com::binding::internal {

std::string ErrorText(int error) {
    char buffer[128];
    return ::strerror_r(error, buffer, sizeof buffer);
}

// A variable that is set but empty counts as unset, so it falls through to the next choice.
std::string DirectoryFromSetting() {
    if (const char* setting = std::getenv(kDirectorySetting); setting != nullptr && *setting) {
        return setting;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        return std::string{runtime} + "/tdia-com";
    }
    return "/tmp/tdia-com-" + std::to_string(::geteuid());
}

bool PrepareDirectory(const std::string& path) {
    // EEXIST is accepted here because an existing path is checked below, like a new one.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        Incident(
            ara::log::LogLevel::kError, "runtime directory unusable",
            {{"setting", kDirectorySetting}, {"directory", path}, {"reason", ErrorText(errno)}});
        return false;
    }
    struct stat status {};
    // lstat refuses a symbolic link, even one to a directory; any group or other permission bit
    // fails the mode check.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        Incident(ara::log::LogLevel::kError, "runtime directory unusable",
                 {{"setting", kDirectorySetting},
                  {"directory", path},
                  {"reason", "not a directory of this user closed to everybody else"}});
        return false;
    }
    return true;
}

std::vector<std::string> SocketsIn(const std::string& directory) {
    std::vector<std::string> paths;
    DIR* entries = ::opendir(directory.c_str());
    // An unreadable directory gives an empty list rather than an error.
    if (entries == nullptr) {
        return paths;
    }
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name{entry->d_name};
        // The name must be longer than the suffix, so a name that is just ".sock" is skipped.
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) {
            paths.push_back(directory + "/" + name);
        }
    }
    ::closedir(entries);
    return paths;
}

void RemoveStaleSocket(const std::string& path) {
    struct stat status {};
    // A path that is not a socket, or that belongs to another user, is left in place.
    if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_uid == ::geteuid()) {
        ::unlink(path.c_str());
        Trace("stale socket removed", {{"socket", path}});
    }
}

PeerCredentials CredentialsOf(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        // On failure, known stays false, with pid 0 and uid -1.
        return PeerCredentials{};
    }
    return PeerCredentials{true, credentials.pid, credentials.uid};
}

}  // namespace px::com::binding::internal

#include "instance_claims.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"
#include "runtime_directory.h"

namespace px::com::binding::internal {

namespace {

// The byte of an instance: a 64-bit hash (FNV-1a) of the service and instance identifiers, kept
// below the largest offset a lock may have. Two instances share a byte only by a collision of
// the hash, which for the few hundred instances of a machine is practically never.
off_t ByteOf(const std::string& service, const std::string& instance) {
    std::uint64_t hash = 14695981039346656037ULL;
    const auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    };
    for (const char c : service) {
        add(static_cast<unsigned char>(c));
    }
    add(0);
    for (const char c : instance) {
        add(static_cast<unsigned char>(c));
    }
    return static_cast<off_t>(hash >> 2U);
}

struct flock Range(short type, off_t byte) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    return range;
}

}  // namespace

InstanceClaims::InstanceClaims(const std::string& directory) {
    const std::string path = directory + "/" + kClaimsFile;
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat status {};
    std::string fault;
    if (m_fd < 0) {
        fault = ErrorText(errno);
    } else if (::fstat(m_fd, &status) != 0) {
        fault = ErrorText(errno);
    } else if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        fault = "not a file of this user";
    }
    if (!fault.empty()) {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        Incident(ara::log::LogLevel::kError, "instance claims unusable",
                 {{"file", path},
                  {"reason", fault},
                  {"effect", "an instance another process offers is not refused"}});
    }
}

InstanceClaims::~InstanceClaims() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

pid_t InstanceClaims::Claim(const std::string& service, const std::string& instance) {
    if (m_fd < 0) {
        return 0;
    }
    const off_t byte = ByteOf(service, instance);
    std::lock_guard<std::mutex> lock{m_mutex};
    // A holder that lets go between the two calls is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto range = Range(F_WRLCK, byte);
        if (::fcntl(m_fd, F_SETLK, &range) == 0) {
            return 0;
        }
        if (errno != EACCES && errno != EAGAIN) {
            Incident(ara::log::LogLevel::kError, "instance claim failed",
                     {{"service", service}, {"instance", instance}, {"reason", ErrorText(errno)}});
            return 0;
        }
        range = Range(F_WRLCK, byte);
        if (::fcntl(m_fd, F_GETLK, &range) == 0 && range.l_type != F_UNLCK) {
            // A holder in another process namespace has no number here.
            return range.l_pid > 0 ? range.l_pid : -1;
        }
    }
    return 0;
}

void InstanceClaims::Release(const std::string& service, const std::string& instance) {
    if (m_fd < 0) {
        return;
    }
    auto range = Range(F_UNLCK, ByteOf(service, instance));
    std::lock_guard<std::mutex> lock{m_mutex};
    ::fcntl(m_fd, F_SETLK, &range);
}

}  // namespace px::com::binding::internal

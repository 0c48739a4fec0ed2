// Connecting to the runtimes of the directory, and again to a peer whose connection ended for a
// fault.
#include "transport_impl.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime_directory.h"

namespace px::com::binding::internal {

namespace asio = boost::asio;
using namespace transport;

namespace {

// A peer that takes no connection is tried again this often, this many times.
constexpr std::chrono::milliseconds kConnectRetry{100};
constexpr int kConnectAttempts = 50;
// A connection to a peer that ended for a fault is opened again after a while, twice as long
// each time the peer faults again within a few minutes, up to a bound.
constexpr std::chrono::milliseconds kReconnectFirst{200};
constexpr std::chrono::milliseconds kReconnectLongest{30000};
constexpr std::chrono::minutes kFaultsRemembered{2};

// Connects the socket to a local socket's path without waiting: 0, or the error.
int ConnectNow(Socket& socket, const std::string& path) {
    boost::system::error_code error;
    socket.open(asio::local::stream_protocol{}, error);
    if (!error) {
        socket.non_blocking(true, error);
    }
    if (error) {
        return error.value();
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

// Connects to every runtime that listens in the directory.
void Transport::Impl::ConnectToRunning() {
    for (const auto& path : SocketsIn(directory)) {
        const auto name = path.substr(directory.size() + 1);
        char* end = nullptr;
        const unsigned long pid = std::strtoul(name.c_str(), &end, 10);
        if (end != name.c_str() && std::string{end} == ".sock" && pid != self &&
            pid <= 0xFFFFFFFFUL) {
            ConnectTo(static_cast<std::uint32_t>(pid));
        }
    }
}

// Opens the connection to a peer, unless this process has one or is opening it. A local socket
// connects at once or not at all: a peer whose queue of waiting connections is full is tried again
// a little later, for a while; the socket of a process that is gone is removed.
void Transport::Impl::ConnectTo(std::uint32_t pid) {
    {
        std::lock_guard<std::mutex> lock{mutex};
        auto& peer = peers[pid];
        if (peer) {
            return;
        }
        peer = std::make_shared<Peer>(pid);
    }
    TryToConnect(pid, 1);
}

void Transport::Impl::TryToConnect(std::uint32_t pid, int attempt) {
    const std::string path = SocketName(directory, pid);
    Socket socket{io};
    const int error = ConnectNow(socket, path);
    if (error == 0) {
        Adopt(std::move(socket), Role::kOpened, pid);
        return;
    }
    if (error == EAGAIN && attempt < kConnectAttempts) {
        ConnectLater(kConnectRetry, [this, pid, attempt] { TryToConnect(pid, attempt + 1); });
        return;
    }
    if (error == ECONNREFUSED || error == ENOENT) {
        // The process is gone.
        faults.erase(pid);
    }
    if (error == ECONNREFUSED) {
        RemoveStaleSocket(path);
    } else if (error == EAGAIN) {
        Incident(
            ara::log::LogLevel::kWarn, "peer unreachable",
            {{"pid", std::to_string(pid)}, {"reason", "it takes no connection"}, {"socket", path}});
    }
    std::lock_guard<std::mutex> lock{mutex};
    const auto found = peers.find(pid);
    if (found != peers.end() && !found->second->TheConnection()) {
        peers.erase(found);
    }
}

std::chrono::milliseconds Transport::Impl::NextReconnectDelay(std::uint32_t pid) {
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = faults.begin(); entry != faults.end();) {
        entry =
            now - entry->second.last > kFaultsRemembered ? faults.erase(entry) : std::next(entry);
    }
    auto& fault = faults[pid];
    auto delay = kReconnectFirst;
    for (int doubled = 0; doubled < fault.count && delay < kReconnectLongest; ++doubled) {
        delay *= 2;
    }
    ++fault.count;
    fault.last = now;
    return std::min(delay, kReconnectLongest);
}

// Not once the transport stops: the stop cancels the timers there are, and one made after that
// would hold up its end. A connection attempt can still come after the stop's cancel, queued on
// this thread behind it (a hello that was read just before); it arms no timer.
void Transport::Impl::ConnectLater(std::chrono::milliseconds delay, std::function<void()> attempt) {
    if (Stopping()) {
        return;
    }
    auto retry = std::make_shared<asio::steady_timer>(io, delay);
    connectRetries.insert(retry);
    retry->async_wait(
        [this, retry, attempt = std::move(attempt)](const boost::system::error_code& cancelled) {
            connectRetries.erase(retry);
            if (!cancelled && !Stopping()) {
                attempt();
            }
        });
}

}  // namespace px::com::binding::internal

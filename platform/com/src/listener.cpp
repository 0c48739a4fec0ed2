// Listening on the runtime directory and accepting the connections of other runtimes.
#include "transport_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace px::com::binding::internal {

namespace asio = boost::asio;

namespace {

// A failed accept is tried again after this time; its line is written again only after a long
// quiet time.
constexpr std::chrono::milliseconds kAcceptRetry{250};
constexpr std::chrono::minutes kAcceptLogQuiet{1};
// Descriptors of the process that connections from other processes leave free.
constexpr rlim_t kDescriptorReserve = 32;

}  // namespace

// The socket listens before it gets its name, so that no process connecting to it is refused
// and takes it for the socket of a process that is gone.
bool Transport::Impl::Listen() {
    const std::string listening = socketPath + ".new";
    ::unlink(listening.c_str());
    boost::system::error_code error;
    acceptor.open(asio::local::stream_protocol{}, error);
    if (!error) {
        acceptor.bind(asio::local::stream_protocol::endpoint{listening}, error);
    }
    if (!error) {
        ::chmod(listening.c_str(), 0600);
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (!error && ::rename(listening.c_str(), socketPath.c_str()) != 0) {
        error.assign(errno, boost::system::system_category());
    }
    if (error) {
        ::unlink(listening.c_str());
        Incident(ara::log::LogLevel::kError, "cannot listen",
                 {{"socket", socketPath}, {"reason", error.message()}});
        return false;
    }
    return true;
}

void Transport::Impl::Accept() {
    if (Stopping()) {
        return;
    }
    if (NearDescriptorLimit()) {
        AcceptLater(true, "the descriptors left are kept for the rest of the process");
        return;
    }
    // Accepted on the transport's thread, which reads each connection until its hello.
    acceptor.async_accept(
        io.get_executor(), [this](const boost::system::error_code& error, Socket socket) {
            if (error == asio::error::operation_aborted) {
                return;
            }
            if (error) {
                AcceptLater(error == asio::error::no_descriptors || error.value() == ENFILE,
                            error.message());
                return;
            }
            if (acceptFailing) {
                acceptFailing = false;
                Incident(ara::log::LogLevel::kInfo, "accepting again", {{"socket", socketPath}});
            }
            Adopt(std::move(socket), Role::kAccepted, 0);
            Accept();
        });
}

// Connections never take the last descriptors of the process: what else it does (files,
// logging, connections to peers) needs some too.
bool Transport::Impl::NearDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return false;
    }
    std::lock_guard<std::mutex> lock{mutex};
    return connections.size() + kDescriptorReserve >= limit.rlim_cur;
}

// The connections wait in the socket's backlog meanwhile. The line is written once, and again
// only after a long quiet time, so that a process kept at its limit does not flood the log.
void Transport::Impl::AcceptLater(bool limit, const std::string& reason) {
    if (Stopping()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!acceptFailing && (!limitLogged || now - *limitLogged >= kAcceptLogQuiet)) {
        limitLogged = now;
        Incident(ara::log::LogLevel::kWarn, limit ? "descriptor limit reached" : "cannot accept",
                 {{"socket", socketPath},
                  {"reason", reason},
                  {"retry", "connections wait until accepting works again"}});
    }
    acceptFailing = true;
    acceptRetry.expires_after(kAcceptRetry);
    acceptRetry.async_wait([this](const boost::system::error_code& cancelled) {
        if (!cancelled) {
            Accept();
        }
    });
}

}  // namespace px::com::binding::internal

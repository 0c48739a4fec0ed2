// Inner parts of the runtime shared by its translation units.
#pragma once

#include <algorithm>

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "ara/log/logging.h"
#include "px/com/binding/binding.h"
#include "server_pool.h"

namespace px::com::network {
class NetworkBinding;
}  // namespace px::com::network

namespace px::com::binding::internal {

// The threads handlers run on: find and receive handlers on the client pool, method handlers on
// the server pool, which also reads the connections that bring the requests.
struct Pools {
    // serverThreads: the most; the pool starts with up to firstServerThreads of them.
    Pools(std::size_t clientThreads, std::size_t serverThreads, std::size_t firstServerThreads)
        : client{clientThreads},
          server{std::min(serverThreads, firstServerThreads), serverThreads} {}
    boost::asio::thread_pool client;
    ServerPool server;
};

// The pools of the process, or of the peer whose scope is active on this thread. Throws
// std::logic_error when no runtime exists.
Pools& CurrentPools();

// Runs the tasks one after the other, in the order posted, on the pool's threads.
std::shared_ptr<SerialExecutor> MakeSerialExecutor(boost::asio::thread_pool& pool);
std::shared_ptr<SerialExecutor> MakeSerialExecutor(ServerPool& pool);
void Post(ServerPool& pool, std::function<void()> task);

class Registry;
Registry& TheRegistry();

class Transport;
// The network binding, or null when the deployment puts nothing on the network.
px::com::network::NetworkBinding* TheNetwork();

// The cross-process transport, or null when there is none.
Transport* TheTransport();

// The server port of this process with this number, if it still exists.
std::shared_ptr<ServerPort> FindServerPort(std::uint16_t number);

// Identifiers that are unique in the process while in use.
std::uint16_t AcquireClientId();
void ReleaseClientId(std::uint16_t id);
std::uint16_t AcquireServiceNumber();
void ReleaseServiceNumber(std::uint16_t number);

// A JSON record of a service event in the log: always for failures, for the rest only when the
// runtime was built with tracing.
using IncidentFields = std::initializer_list<std::pair<const char*, std::string>>;
void Incident(ara::log::LogLevel level, const char* event, IncidentFields fields);
void Trace(const char* event, IncidentFields fields);

std::string Hex(std::uint32_t value);

}  // namespace px::com::binding::internal

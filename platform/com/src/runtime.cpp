#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "internal.h"
#include "network_binding.h"
#include "px/com/runtime/component_singleton.h"
#include "registry.h"
#include "transport.h"

namespace px::com::runtime {

struct Peer_process::Pools : binding::internal::Pools {
    using binding::internal::Pools::Pools;
};

}  // namespace px::com::runtime

namespace px::com::binding::internal {

namespace {

constexpr std::size_t kDefaultClientThreads = 4;
// The most server threads: the pool starts with kFirstServerThreads and adds one for a connection
// that comes while every thread is home to one, so that up to this many peers each wake a thread
// of their own.
constexpr std::size_t kDefaultServerThreads = 16;
constexpr std::size_t kFirstServerThreads = 4;

// A size that cannot be used is reported, never replaced silently.
std::size_t ThreadsFromSetting(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(value, &end, 10);
    if (end != value && *end == '\0' && *value != '-' && parsed > 0 && parsed <= 64) {
        return parsed;
    }
    Incident(ara::log::LogLevel::kError, "platform setting invalid",
             {{"setting", name},
              {"value", value},
              {"allowed", "1 to 64"},
              {"used", std::to_string(fallback)}});
    return fallback;
}

bool TraceFromSetting() {
    const char* value = std::getenv("TDIA_COM_TRACE");
    return value != nullptr && std::string{value} == "1";
}

struct Core {
    explicit Core(bool traceAll)
        : trace{traceAll || TraceFromSetting()},
          pools{ThreadsFromSetting("TDIA_COM_CLIENT_THREADS", kDefaultClientThreads),
                ThreadsFromSetting("TDIA_COM_SERVER_THREADS", kDefaultServerThreads),
                kFirstServerThreads} {}
    const bool trace;
    Pools pools;
    Registry registry;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<network::NetworkBinding> network;
};

std::atomic<Core*> g_core{nullptr};
thread_local Pools* t_pools = nullptr;

class Strand : public SerialExecutor {
  public:
    explicit Strand(boost::asio::thread_pool& pool) : m_strand{pool.get_executor()} {}
    void Post(std::function<void()> task) override { boost::asio::post(m_strand, std::move(task)); }

  private:
    boost::asio::strand<boost::asio::thread_pool::executor_type> m_strand;
};

// One task at a time on the server pool, in the order posted. What was queued when a turn began
// runs in that turn; what came meanwhile waits for the next, so that other work comes between.
class SerialQueue : public SerialExecutor, public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(ServerPool& pool) : m_pool{pool} {}
    void Post(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_tasks.push_back(std::move(task));
            if (m_running) {
                return;
            }
            m_running = true;
        }
        m_pool.Post([self = shared_from_this()] { self->RunTurn(); });
    }

  private:
    void RunTurn() {
        std::deque<std::function<void()>> turn;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            turn.swap(m_tasks);
        }
        for (auto& task : turn) {
            task();
            task = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (m_tasks.empty()) {
                m_running = false;
                return;
            }
        }
        m_pool.Post([self = shared_from_this()] { self->RunTurn(); });
    }

    ServerPool& m_pool;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_running{false};
};

// A set of 16-bit identifiers handed out round robin, never 0, never one still in use.
class IdPool {
  public:
    std::uint16_t Acquire() {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (m_used.size() >= 0xFFFF) {
            throw std::runtime_error("no free identifier left");
        }
        do {
            m_next = static_cast<std::uint16_t>(m_next == 0xFFFF ? 1 : m_next + 1);
        } while (m_used.count(m_next) != 0);
        m_used.insert(m_next);
        return m_next;
    }
    void Release(std::uint16_t id) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_used.erase(id);
    }

  private:
    std::mutex m_mutex;
    std::uint16_t m_next{0};
    std::set<std::uint16_t> m_used;
};

IdPool& ClientIds() {
    static IdPool* pool = new IdPool;
    return *pool;
}
IdPool& ServiceNumbers() {
    static IdPool* pool = new IdPool;
    return *pool;
}

Core& TheCore() {
    Core* core = g_core.load();
    if (core == nullptr) {
        throw std::logic_error("the communication runtime does not exist");
    }
    return *core;
}

}  // namespace

Pools& CurrentPools() {
    return t_pools != nullptr ? *t_pools : TheCore().pools;
}

Registry& TheRegistry() {
    return TheCore().registry;
}

network::NetworkBinding* TheNetwork() {
    Core* core = g_core.load();
    return core != nullptr ? core->network.get() : nullptr;
}

Transport* TheTransport() {
    Core* core = g_core.load();
    return core != nullptr ? core->transport.get() : nullptr;
}

std::shared_ptr<SerialExecutor> MakeSerialExecutor(boost::asio::thread_pool& pool) {
    return std::make_shared<Strand>(pool);
}

std::shared_ptr<SerialExecutor> MakeSerialExecutor(ServerPool& pool) {
    return std::make_shared<SerialQueue>(pool);
}

void Post(ServerPool& pool, std::function<void()> task) {
    pool.Post(std::move(task));
}

std::uint16_t AcquireClientId() {
    return ClientIds().Acquire();
}
void ReleaseClientId(std::uint16_t id) {
    ClientIds().Release(id);
}
std::uint16_t AcquireServiceNumber() {
    return ServiceNumbers().Acquire();
}
void ReleaseServiceNumber(std::uint16_t number) {
    ServiceNumbers().Release(number);
}

void Incident(ara::log::LogLevel level, const char* event, IncidentFields fields) {
    try {
        nlohmann::json record;
        record["event"] = event;
        for (const auto& field : fields) {
            record[field.first] = field.second;
        }
        ara::log::LogStream{level, ara::log::CreateLogger("PXCM", "Communication binding")}
            << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        // A lost trace record must never disturb the traffic it describes.
    }
}

void Trace(const char* event, IncidentFields fields) {
    const Core* core = g_core.load();
    if (core != nullptr && core->trace) {
        Incident(ara::log::LogLevel::kDebug, event, fields);
    }
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace px::com::binding::internal

namespace px::com::runtime {

Component_singleton::Component_singleton(bool trace, std::string /*configuration*/) {
    auto* core = new binding::internal::Core{trace};
    binding::internal::Core* expected = nullptr;
    if (!binding::internal::g_core.compare_exchange_strong(expected, core)) {
        delete core;
        throw std::logic_error("the communication runtime exists already");
    }
    try {
        // The deployment chooses, per interface and instance, the network instead of the local
        // transport; a file that cannot be used ends the start here.
        core->network = network::NetworkBinding::StartFromSetting(core->registry, core->pools);
    } catch (...) {
        binding::internal::g_core.store(nullptr);
        delete core;
        throw;
    }
    core->transport = binding::internal::Transport::Start(core->registry, core->pools);
}

Component_singleton::~Component_singleton() {
    auto* core = binding::internal::g_core.load();
    // Peers see this process's offers go before anything else stops.
    core->transport.reset();
    core->network.reset();
    // Let queued handler calls run out before the pools and the discovery go.
    core->pools.client.join();
    core->pools.server.Join();
    binding::internal::g_core.store(nullptr);
    delete core;
}

Peer_process::Peer_process(std::size_t clientThreads, std::size_t serverThreads)
    : m_pools{std::make_unique<Pools>(clientThreads, serverThreads, serverThreads)} {}

Peer_process::~Peer_process() {
    m_pools->client.join();
    m_pools->server.Join();
}

Peer_process::Scope::Scope(Peer_process& peer) : m_previous{binding::internal::t_pools} {
    binding::internal::t_pools = peer.m_pools.get();
}

Peer_process::Scope::~Scope() {
    binding::internal::t_pools = static_cast<binding::internal::Pools*>(m_previous);
}

}  // namespace px::com::runtime

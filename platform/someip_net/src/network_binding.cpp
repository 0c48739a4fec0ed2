#include "network_binding.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vsomeip/vsomeip.hpp>

#include "internal.h"
#include "px/com/network/deployment.h"
#include "px/com/someip/message.h"
#include "registry.h"

namespace px::com::network {

namespace {

using binding::Bytes;
using binding::MessageSink;
using binding::internal::Incident;
using someip::MessageHeader;
using someip::MessageType;
namespace reply_code = someip::reply_code;

using Clock = std::chrono::steady_clock;

// Calls sent to the network and not answered yet, per instance; past this a call fails at once
// instead of growing memory while a peer stays silent.
constexpr std::size_t kMaxPendingCalls = 4096;
// Requests from the network being handled at once; past this they are refused at once, so that a
// flooding peer cannot fill the server pool's queue.
constexpr std::size_t kMaxRequestsInFlight = 256;
// Requests from the network that the stack has taken but not yet handed to the binding: its queue
// between the threads that read the sockets and the one that runs the binding has no bound of its
// own, so past this the stack drops what a peer sends to this node's services until the binding
// has caught up.
constexpr std::uint32_t kMaxRequestsQueued = 1024;
// A count of queued requests that stands at the bound while none reaches the binding for this
// long is stale (the stack dropped some of them after taking them, answers nobody asked for, for
// example) and starts again: the binding takes a request in microseconds.
constexpr std::chrono::milliseconds kQueueStale{20};

// What the stack has taken from the network for this node's services and not yet handed over.
class RequestQueue {
  public:
    // On a thread that reads a socket: whether the stack may take one more.
    bool Take() {
        const auto now = Clock::now().time_since_epoch().count();
        std::uint32_t queued = m_queued.load();
        if (queued >= kMaxRequestsQueued) {
            const auto handed = m_lastHanded.load();
            if (now - handed < std::chrono::duration_cast<Clock::duration>(kQueueStale).count()) {
                return false;
            }
            m_queued.store(0);
        }
        ++m_queued;
        return true;
    }
    // On the binding's thread: one request handed over.
    void Handed() {
        m_lastHanded.store(Clock::now().time_since_epoch().count());
        std::uint32_t queued = m_queued.load();
        while (queued > 0 && !m_queued.compare_exchange_weak(queued, queued - 1)) {
        }
    }

  private:
    std::atomic<std::uint32_t> m_queued{0};
    std::atomic<Clock::rep> m_lastHanded{0};
};

std::string Hex4(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::shared_ptr<vsomeip::payload> Payload(const std::uint8_t* data, std::size_t size) {
    auto payload = vsomeip::runtime::get()->create_payload();
    payload->set_data(data, static_cast<vsomeip::length_t>(size));
    return payload;
}

Bytes Local(const MessageHeader& header, const std::shared_ptr<vsomeip::payload>& payload) {
    Bytes body;
    if (payload && payload->get_length() > 0) {
        body.assign(payload->get_data(), payload->get_data() + payload->get_length());
    }
    return someip::EncodeMessage(header, body);
}

using Key = std::pair<std::uint16_t, std::uint16_t>;

// The earliest moment a call sent to the network may have to be failed for want of an answer:
// calls set it, the binding's timer thread waits for it.
class CallDeadlines {
  public:
    void Arm(Clock::time_point deadline) {
        std::lock_guard<std::mutex> lock{m_mutex};
        if (deadline < m_next) {
            m_next = deadline;
            m_changed.notify_all();
        }
    }

    // Runs expire(now), which fails the calls due and returns the next deadline, each time a
    // deadline comes, until Stop.
    template <class Expire>
    void Run(Expire expire) {
        std::unique_lock<std::mutex> lock{m_mutex};
        while (!m_stopped) {
            m_next = Clock::time_point::max();
            lock.unlock();
            const Clock::time_point next = expire(Clock::now());
            lock.lock();
            // A call armed meanwhile keeps its own, earlier, deadline.
            m_next = std::min(m_next, next);
            const Clock::time_point until = m_next;
            const auto changed = [&] { return m_stopped || m_next < until; };
            if (until == Clock::time_point::max()) {
                m_changed.wait(lock, changed);
            } else {
                m_changed.wait_until(lock, until, changed);
            }
        }
    }

    void Stop() {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_stopped = true;
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Clock::time_point m_next{Clock::time_point::max()};
    bool m_stopped{false};
};

// The header of a message of the runtime's own; nothing for bytes that are not one.
std::optional<MessageHeader> HeaderOf(const std::uint8_t* data, std::size_t size) {
    try {
        return someip::DecodeHeader(data, size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

class Binding;

// One instance on the network that this process may call: offered to the registry while vsomeip
// reports it available. A new endpoint stands for each time it becomes available, as a peer
// process's offer does in the local transport.
class RemoteEndpoint : public binding::Endpoint,
                       public std::enable_shared_from_this<RemoteEndpoint> {
  public:
    RemoteEndpoint(std::shared_ptr<vsomeip::application> app, const ServiceDeployment& entry,
                   std::shared_ptr<CallDeadlines> deadlines)
        : m_app{std::move(app)},
          m_entry{entry},
          m_deadlines{std::move(deadlines)},
          m_number{binding::internal::AcquireServiceNumber()} {}
    ~RemoteEndpoint() override { binding::internal::ReleaseServiceNumber(m_number); }

    bool Available() const override { return m_available.load(); }
    std::uint16_t ServiceNumber() const noexcept override { return m_number; }

    bool Request(const Bytes& message, const std::shared_ptr<MessageSink>& from) override {
        const auto decoded = HeaderOf(message.data(), message.size());
        if (!decoded) {
            return false;
        }
        const MessageHeader& header = *decoded;
        auto request = vsomeip::runtime::get()->create_request(m_entry.protocol == Protocol::kTcp);
        request->set_service(m_entry.serviceId);
        request->set_instance(m_entry.instanceId);
        request->set_method(m_entry.NetworkMethod(header.method_id));
        request->set_interface_version(m_entry.majorVersion);
        request->set_payload(
            Payload(message.data() + someip::kHeaderSize, message.size() - someip::kHeaderSize));
        const Clock::time_point deadline =
            m_entry.callTimeoutMs == 0
                ? Clock::time_point::max()
                : Clock::now() + std::chrono::milliseconds{m_entry.callTimeoutMs};
        {
            // The lock covers the send, so that the answer cannot be looked for before it is
            // expected.
            std::lock_guard<std::mutex> lock{m_mutex};
            if (!m_available.load() || m_pending.size() >= kMaxPendingCalls) {
                return false;
            }
            m_app->send(request);
            m_pending[request->get_session()] = Pending{from, header, deadline};
        }
        if (m_entry.callTimeoutMs != 0) {
            m_deadlines->Arm(deadline);
        }
        return true;
    }

    // Fails the calls whose answer has not come in time, as a transport failure (a request or
    // response datagram lost on the way); an answer that comes later finds no call and is
    // dropped. Returns the deadline of the next call waiting.
    Clock::time_point Expire(Clock::time_point now) {
        std::vector<Pending> expired;
        Clock::time_point next = Clock::time_point::max();
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            for (auto pending = m_pending.begin(); pending != m_pending.end();) {
                if (pending->second.deadline <= now) {
                    expired.push_back(std::move(pending->second));
                    pending = m_pending.erase(pending);
                } else {
                    next = std::min(next, pending->second.deadline);
                    ++pending;
                }
            }
        }
        for (const auto& pending : expired) {
            Incident(ara::log::LogLevel::kWarn, "network call not answered in time",
                     {{"service", m_entry.interface},
                      {"instance", m_entry.instance},
                      {"methodId", Hex4(m_entry.NetworkMethod(pending.request.method_id))},
                      {"timeoutMs", std::to_string(m_entry.callTimeoutMs)}});
            if (const auto sink = pending.sink.lock()) {
                MessageHeader header = pending.request;
                header.message_type = MessageType::kError;
                header.return_code = reply_code::kHandlerFailed;
                const auto reply = Local(header, nullptr);
                sink->OnMessage(reply.data(), reply.size());
            }
        }
        return next;
    }

    bool Subscribe(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) override {
        const EventDeployment event = m_entry.NetworkEvent(eventId);
        bool first = false;
        bool acknowledged = false;
        std::shared_ptr<Bytes> last;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            if (!m_available.load()) {
                return false;
            }
            auto& state = m_events[eventId];
            first = state.sinks.empty() && !state.requested;
            state.requested = true;
            state.sinks[sink.get()] = sink;
            acknowledged = state.acknowledged;
            last = state.last;
        }
        if (first) {
            const std::set<vsomeip::eventgroup_t> groups{event.eventgroupId};
            m_app->request_event(
                m_entry.serviceId, m_entry.instanceId, event.eventId, groups,
                event.field ? vsomeip::event_type_e::ET_FIELD : vsomeip::event_type_e::ET_EVENT,
                m_entry.protocol == Protocol::kTcp ? vsomeip::reliability_type_e::RT_RELIABLE
                                                   : vsomeip::reliability_type_e::RT_UNRELIABLE);
            std::weak_ptr<RemoteEndpoint> self = weak_from_this();
            m_app->register_subscription_status_handler(
                m_entry.serviceId, m_entry.instanceId, event.eventgroupId, event.eventId,
                [self, eventId](vsomeip::service_t, vsomeip::instance_t, vsomeip::eventgroup_t,
                                vsomeip::event_t, std::uint16_t error) {
                    if (const auto endpoint = self.lock()) {
                        endpoint->OnSubscriptionStatus(eventId, error);
                    }
                });
            m_app->subscribe(m_entry.serviceId, m_entry.instanceId, event.eventgroupId,
                             m_entry.majorVersion, event.eventId);
        } else if (acknowledged) {
            // The network subscription is taken on already: a new subscriber gets the field's
            // value first, as from a local instance.
            if (last && event.field) {
                sink->OnMessage(last->data(), last->size());
            }
            sink->OnSubscribed(m_number, eventId);
        }
        return true;
    }

    void Unsubscribe(std::uint16_t eventId, const MessageSink& sink) override {
        std::lock_guard<std::mutex> lock{m_mutex};
        const auto found = m_events.find(eventId);
        if (found != m_events.end()) {
            found->second.sinks.erase(&sink);
        }
    }

    // A response or error for a call of this endpoint.
    void OnResponse(const std::shared_ptr<vsomeip::message>& message) {
        Pending pending;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            const auto found = m_pending.find(message->get_session());
            if (found == m_pending.end()) {
                return;
            }
            pending = std::move(found->second);
            m_pending.erase(found);
        }
        const auto sink = pending.sink.lock();
        if (!sink) {
            return;
        }
        MessageHeader header = pending.request;
        const auto code = ReplyCodeFromWire(static_cast<std::uint8_t>(message->get_return_code()));
        header.message_type =
            message->get_message_type() == vsomeip::message_type_e::MT_RESPONSE && code == 0
                ? MessageType::kResponse
                : MessageType::kError;
        header.return_code = header.message_type == MessageType::kResponse
                                 ? reply_code::kOk
                                 : (code == 0 ? reply_code::kMalformedMessage : code);
        const auto reply = Local(header, message->get_payload());
        sink->OnMessage(reply.data(), reply.size());
    }

    void OnNotification(const std::shared_ptr<vsomeip::message>& message) {
        const auto local = m_entry.LocalEvent(message->get_method());
        if (!local) {
            return;
        }
        MessageHeader header;
        header.service_id = m_number;
        header.method_id = static_cast<std::uint16_t>(someip::kEventFlag | *local);
        header.interface_version = m_entry.majorVersion;
        header.message_type = MessageType::kNotification;
        auto bytes = std::make_shared<Bytes>(Local(header, message->get_payload()));
        std::vector<std::shared_ptr<MessageSink>> sinks;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            const auto found = m_events.find(*local);
            if (found == m_events.end()) {
                return;
            }
            found->second.last = bytes;
            sinks = Live(found->second);
        }
        for (const auto& sink : sinks) {
            sink->OnMessage(bytes->data(), bytes->size());
        }
    }

    void OnSubscriptionStatus(std::uint16_t eventId, std::uint16_t error) {
        if (error != 0) {
            Incident(ara::log::LogLevel::kWarn, "subscription refused",
                     {{"service", m_entry.interface},
                      {"instance", m_entry.instance},
                      {"eventId", std::to_string(eventId)},
                      {"error", Hex4(error)}});
            return;
        }
        std::vector<std::shared_ptr<MessageSink>> sinks;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            auto& state = m_events[eventId];
            state.acknowledged = true;
            sinks = Live(state);
        }
        for (const auto& sink : sinks) {
            sink->OnSubscribed(m_number, eventId);
        }
    }

    void SetAvailable() { m_available.store(true); }

    // The instance went: every call pending on it fails, every subscription becomes pending.
    void Lost() {
        std::map<const MessageSink*, std::shared_ptr<MessageSink>> sinks;
        std::map<std::uint16_t, EventState> events;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_available.store(false);
            for (const auto& pending : m_pending) {
                if (auto sink = pending.second.sink.lock()) {
                    sinks.emplace(sink.get(), sink);
                }
            }
            m_pending.clear();
            for (const auto& event : m_events) {
                for (const auto& sink : Live(event.second)) {
                    sinks.emplace(sink.get(), sink);
                }
            }
            events = std::move(m_events);
            m_events.clear();
        }
        for (const auto& event : events) {
            const EventDeployment deployed = m_entry.NetworkEvent(event.first);
            m_app->unregister_subscription_status_handler(m_entry.serviceId, m_entry.instanceId,
                                                          deployed.eventgroupId, deployed.eventId);
            m_app->unsubscribe(m_entry.serviceId, m_entry.instanceId, deployed.eventgroupId,
                               deployed.eventId);
        }
        for (const auto& sink : sinks) {
            sink.second->OnEndpointLost(*this);
        }
    }

  private:
    struct Pending {
        std::weak_ptr<MessageSink> sink;
        MessageHeader request;
        Clock::time_point deadline{Clock::time_point::max()};
    };
    struct EventState {
        std::map<const MessageSink*, std::weak_ptr<MessageSink>> sinks;
        bool requested{false};
        bool acknowledged{false};
        std::shared_ptr<Bytes> last;
    };

    static std::vector<std::shared_ptr<MessageSink>> Live(const EventState& state) {
        std::vector<std::shared_ptr<MessageSink>> live;
        for (const auto& entry : state.sinks) {
            if (auto sink = entry.second.lock()) {
                live.push_back(std::move(sink));
            }
        }
        return live;
    }

    const std::shared_ptr<vsomeip::application> m_app;
    // A copy: a client port may hold the endpoint after the binding has gone.
    const ServiceDeployment m_entry;
    const std::shared_ptr<CallDeadlines> m_deadlines;
    const std::uint16_t m_number;
    std::atomic<bool> m_available{false};
    std::mutex m_mutex;
    std::map<vsomeip::session_t, Pending> m_pending;
    std::map<std::uint16_t, EventState> m_events;
};

// The network's subscription to one offered port: what the port sends its subscribers goes to
// vsomeip, which sends it to the subscribers on the network and keeps each field's last value
// for new ones.
class OfferSink : public MessageSink {
  public:
    OfferSink(std::shared_ptr<vsomeip::application> app, const ServiceDeployment& entry)
        : m_app{std::move(app)}, m_entry{entry}, m_clientId{binding::internal::AcquireClientId()} {}
    ~OfferSink() override { binding::internal::ReleaseClientId(m_clientId); }

    void OnMessage(const std::uint8_t* data, std::size_t size) override {
        const auto header = HeaderOf(data, size);
        if (!header || header->message_type != MessageType::kNotification) {
            return;
        }
        const auto local = static_cast<std::uint16_t>(header->method_id & ~someip::kEventFlag);
        m_app->notify(m_entry.serviceId, m_entry.instanceId, m_entry.NetworkEvent(local).eventId,
                      Payload(data + someip::kHeaderSize, size - someip::kHeaderSize), true);
    }
    void OnEndpointLost(const binding::Endpoint&) override {}
    void OnSubscribed(std::uint16_t, std::uint16_t) override {}
    std::uint16_t ClientId() const noexcept override { return m_clientId; }

  private:
    const std::shared_ptr<vsomeip::application> m_app;
    // A copy: a notification being sent may hold the sink while the binding goes.
    const ServiceDeployment m_entry;
    const std::uint16_t m_clientId;
};

// The answer to one request from the network: the port's reply goes back as a response or an
// error; a request that wants no answer gets none.
class NetworkCaller : public MessageSink {
  public:
    NetworkCaller(std::shared_ptr<vsomeip::application> app,
                  std::shared_ptr<vsomeip::message> request,
                  std::shared_ptr<std::atomic<std::size_t>> inFlight)
        : m_app{std::move(app)}, m_request{std::move(request)}, m_inFlight{std::move(inFlight)} {}
    ~NetworkCaller() override { --*m_inFlight; }

    void OnMessage(const std::uint8_t* data, std::size_t size) override {
        const auto header = HeaderOf(data, size);
        if (!header || m_request->get_message_type() != vsomeip::message_type_e::MT_REQUEST) {
            return;
        }
        auto response = vsomeip::runtime::get()->create_response(m_request);
        if (header->message_type != MessageType::kResponse) {
            response->set_message_type(vsomeip::message_type_e::MT_ERROR);
            response->set_return_code(
                static_cast<vsomeip::return_code_e>(WireReturnCode(header->return_code)));
        }
        response->set_payload(Payload(data + someip::kHeaderSize, size - someip::kHeaderSize));
        m_app->send(response);
    }
    void OnEndpointLost(const binding::Endpoint&) override {}
    void OnSubscribed(std::uint16_t, std::uint16_t) override {}
    std::uint16_t ClientId() const noexcept override { return m_request->get_client(); }

  private:
    const std::shared_ptr<vsomeip::application> m_app;
    const std::shared_ptr<vsomeip::message> m_request;
    // Shared: a request still queued on the server pool may outlive the binding.
    const std::shared_ptr<std::atomic<std::size_t>> m_inFlight;
};

struct OfferedInstance {
    const ServiceDeployment* entry{nullptr};
    std::weak_ptr<binding::ServerPort> port;
    std::uint16_t number{0};
    std::uint32_t descriptionWord{0};
    std::shared_ptr<OfferSink> sink;
    std::vector<std::uint16_t> events;
};

// vsomeip's configuration, written from the deployment into a file of the process's own.
std::string StackConfiguration(const Deployment& deployment) {
    nlohmann::json config;
    config["unicast"] = deployment.unicast;
    config["netmask"] = deployment.netmask;
    config["network"] = deployment.localNetwork;
    // Client identifiers start with this byte: a reply to another node's client must not look
    // like one to a client of this node.
    char diagnosis[8];
    std::snprintf(diagnosis, sizeof diagnosis, "0x%02x", deployment.DiagnosisAddress());
    config["diagnosis"] = diagnosis;
    config["logging"] = {{"level", deployment.stackLog.empty() ? "fatal" : deployment.stackLog},
                         {"console", deployment.stackLog.empty() ? "false" : "true"},
                         {"file", {{"enable", "false"}}},
                         {"dlt", "false"}};
    config["applications"] = nlohmann::json::array({{{"name", deployment.application}}});
    config["routing"] =
        deployment.routingManager.empty() ? deployment.application : deployment.routingManager;
    // The stack sets no bound of its own on what a peer makes it hold: it sizes a TCP
    // connection's receive buffer by the length the peer announces, queues without end what a
    // peer does not read, and takes every connection offered. Per connection it holds at most the
    // deployment's largest TCP message arriving (a longer one closes the connection) and as many
    // bytes waiting to be sent (more are dropped), so that the process's descriptor limit bounds
    // the whole.
    config["max-payload-size-reliable"] =
        std::to_string(deployment.maxTcpMessage - someip::kHeaderSize);
    config["endpoint-queue-limit-external"] = std::to_string(deployment.maxTcpMessage);
    // A message leaves at once. By default the stack holds each request and each response up to
    // 5 ms, to send it together with later ones: a call took 11 ms between two nodes instead of
    // well under one.
    config["npdu-default-timings"] = {{"debounce-time-request", "0"},
                                      {"debounce-time-response", "0"},
                                      {"max-retention-time-request", "0"},
                                      {"max-retention-time-response", "0"}};
    auto services = nlohmann::json::array();
    for (const auto& service : deployment.services) {
        if (!service.someip) {
            continue;
        }
        nlohmann::json entry{{"service", Hex4(service.serviceId)},
                             {"instance", Hex4(service.instanceId)}};
        // An instance of another node: the stack looks for it instead of waiting to offer it.
        if (!service.address.empty() && service.address != deployment.unicast) {
            entry["unicast"] = service.address;
        }
        if (service.protocol == Protocol::kTcp) {
            entry["reliable"] = {{"port", std::to_string(service.port)},
                                 {"enable-magic-cookies", "false"}};
        } else {
            entry["unreliable"] = std::to_string(service.port);
        }
        services.push_back(entry);
    }
    config["services"] = services;
    // Offers repeat three times within their time to live, so that one lost offer loses nothing.
    // The stack gathers the offers made after its start and sends them when its offer timer next
    // runs out, by default every 500 ms: an offer made again after a withdrawal took up to half a
    // second to reach a find handler on another node. Every 50 ms, it takes at most that.
    const std::uint32_t cycle = std::max<std::uint32_t>(deployment.sdTtl * 1000U / 3U, 100U);
    config["service-discovery"] = {{"enable", "true"},
                                   {"multicast", deployment.sdMulticast},
                                   {"port", std::to_string(deployment.sdPort)},
                                   {"protocol", "udp"},
                                   {"initial_delay_min", "10"},
                                   {"initial_delay_max", "50"},
                                   {"repetitions_base_delay", "50"},
                                   {"repetitions_max", "3"},
                                   {"ttl", std::to_string(deployment.sdTtl)},
                                   {"cyclic_offer_delay", std::to_string(cycle)},
                                   {"request_response_delay", "50"},
                                   {"offer_debounce_time", "50"}};
    return config.dump(2);
}

// vsomeip opens its configuration and service-discovery plugins by name. Opened here first, from
// the folder libvsomeip3 itself was loaded from, they are found whoever calls dlopen (under
// AddressSanitizer that is the sanitizer's runtime, whose search path does not hold the folder).
void LoadStackPlugins() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&vsomeip::runtime::get), &info) == 0 ||
        info.dli_fname == nullptr) {
        return;
    }
    std::string folder{info.dli_fname};
    folder.erase(folder.find_last_of('/') + 1);
    for (const char* plugin : {"libvsomeip3-cfg.so.3", "libvsomeip3-sd.so.3"}) {
        // Kept loaded for the life of the process, as vsomeip keeps them.
        if (::dlopen((folder + plugin).c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
            Incident(ara::log::LogLevel::kError, "SOME/IP stack plugin not loaded",
                     {{"plugin", folder + plugin}});
        }
    }
}

class Binding : public NetworkBinding {
  public:
    Binding(Deployment deployment, binding::internal::Registry& registry,
            binding::internal::Pools& pools)
        : m_deployment{std::move(deployment)}, m_registry{registry}, m_pools{pools} {}

    void Start() {
        LoadStackPlugins();
        WriteConfiguration();
        m_app =
            vsomeip::runtime::get()->create_application(m_deployment.application, m_configuration);
        const bool initialised = m_app && m_app->init();
        // The stack has read its configuration: nothing of it stays behind.
        std::remove(m_configuration.c_str());
        ::rmdir(m_directory.c_str());
        if (!initialised) {
            throw DeploymentError("the SOME/IP stack did not start with the deployment");
        }
        m_app->register_message_handler(
            vsomeip::ANY_SERVICE, vsomeip::ANY_INSTANCE, vsomeip::ANY_METHOD,
            [this](const std::shared_ptr<vsomeip::message>& message) { OnMessage(message); });
        // The stack asks this for every message from the network, on the thread that read it,
        // where this process hosts the routing; it reads the sender's address as IPv4 only.
        unsigned char address[4];
        if (m_deployment.routingManager.empty() &&
            ::inet_pton(AF_INET, m_deployment.unicast.c_str(), address) == 1) {
            m_app->register_message_acceptance_handler(
                [queue = m_queue](const vsomeip::message_acceptance_t& message) {
                    // Messages to the services this node offers: requests.
                    return !message.is_local_ || message.service_ == 0xFFFF || queue->Take();
                });
        }
        for (const auto& entry : m_deployment.services) {
            if (!entry.someip) {
                continue;
            }
            m_remote[{entry.serviceId, entry.instanceId}] =
                Remote{&entry, std::make_shared<RemoteEndpoint>(m_app, entry, m_deadlines), false};
            m_app->register_availability_handler(
                entry.serviceId, entry.instanceId,
                [this](vsomeip::service_t service, vsomeip::instance_t instance, bool available) {
                    OnAvailability(service, instance, available);
                },
                entry.majorVersion, vsomeip::ANY_MINOR);
            m_app->request_service(entry.serviceId, entry.instanceId, entry.majorVersion,
                                   vsomeip::ANY_MINOR);
        }
        m_thread = std::thread{[app = m_app] { app->start(); }};
        m_timer = std::thread{[this] {
            m_deadlines->Run([this](Clock::time_point now) { return ExpireCalls(now); });
        }};
        Incident(ara::log::LogLevel::kInfo, "network binding started",
                 {{"application", m_deployment.application},
                  {"unicast", m_deployment.unicast},
                  {"routing", m_deployment.routingManager.empty() ? m_deployment.application
                                                                  : m_deployment.routingManager}});
    }

    ~Binding() override {
        m_deadlines->Stop();
        if (m_timer.joinable()) {
            m_timer.join();
        }
        // What is still found on the network goes first, failing what waits on it.
        std::vector<std::shared_ptr<RemoteEndpoint>> lost;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            for (auto& remote : m_remote) {
                if (remote.second.announced) {
                    remote.second.announced = false;
                    m_registry.Remove(remote.second.entry->interface, remote.second.endpoint);
                    lost.push_back(remote.second.endpoint);
                }
            }
        }
        for (const auto& endpoint : lost) {
            endpoint->Lost();
        }
        if (m_app) {
            m_app->clear_all_handler();
            m_app->stop();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    void Offered(const std::shared_ptr<binding::ServerPort>& port) override {
        const ServiceDeployment* entry = m_deployment.Find(port->Service(), port->Instance());
        if (entry == nullptr) {
            return;
        }
        // Identifiers moved by the deployment must leave every method and event its own.
        const std::uint32_t word = port->DescriptionWord();
        std::set<std::uint32_t> ids;
        bool distinct = true;
        for (std::uint32_t local = 0; local < (word >> 16); ++local) {
            distinct = distinct &&
                       ids.insert(entry->NetworkMethod(static_cast<std::uint16_t>(local))).second;
        }
        for (std::uint32_t local = 0; local < (word & 0xFFFFU); ++local) {
            distinct = distinct &&
                       ids.insert(0x10000U |
                                  entry->NetworkEvent(static_cast<std::uint16_t>(local)).eventId)
                           .second;
        }
        if (!distinct) {
            Incident(ara::log::LogLevel::kError, "offer on the network refused",
                     {{"service", port->Service()},
                      {"instance", port->Instance()},
                      {"reason", "the deployment gives two methods or two events one identifier"}});
            return;
        }
        OfferedInstance offered;
        offered.entry = entry;
        offered.port = port;
        offered.number = port->Number();
        offered.descriptionWord = port->DescriptionWord();
        offered.sink = std::make_shared<OfferSink>(m_app, *entry);
        const auto fields = port->FieldEvents();
        const std::uint32_t count = offered.descriptionWord & 0xFFFFU;
        for (std::uint32_t local = 0; local < count; ++local) {
            const auto id = static_cast<std::uint16_t>(local);
            const EventDeployment event = entry->NetworkEvent(id);
            const bool field = std::find(fields.begin(), fields.end(), id) != fields.end();
            m_app->offer_event(
                entry->serviceId, entry->instanceId, event.eventId, {event.eventgroupId},
                field ? vsomeip::event_type_e::ET_FIELD : vsomeip::event_type_e::ET_EVENT,
                std::chrono::milliseconds::zero(), false, true, nullptr,
                entry->protocol == Protocol::kTcp ? vsomeip::reliability_type_e::RT_RELIABLE
                                                  : vsomeip::reliability_type_e::RT_UNRELIABLE);
            offered.events.push_back(id);
        }
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            m_offered[{entry->serviceId, entry->instanceId}] = offered;
        }
        // The fields' values reach vsomeip before the offer does.
        for (const auto id : offered.events) {
            port->AddSubscriber(id, offered.sink);
        }
        m_app->offer_service(entry->serviceId, entry->instanceId, entry->majorVersion,
                             entry->minorVersion);
        Incident(ara::log::LogLevel::kInfo, "offered on the network",
                 {{"service", port->Service()},
                  {"instance", port->Instance()},
                  {"serviceId", Hex4(entry->serviceId)},
                  {"instanceId", Hex4(entry->instanceId)}});
    }

    void Withdrawn(const binding::ServerPort& port) override {
        const ServiceDeployment* entry = m_deployment.Find(port.Service(), port.Instance());
        if (entry == nullptr) {
            return;
        }
        OfferedInstance offered;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            const auto found = m_offered.find({entry->serviceId, entry->instanceId});
            if (found == m_offered.end()) {
                return;
            }
            offered = found->second;
            m_offered.erase(found);
        }
        m_app->stop_offer_service(entry->serviceId, entry->instanceId, entry->majorVersion,
                                  entry->minorVersion);
        for (const auto id : offered.events) {
            m_app->stop_offer_event(entry->serviceId, entry->instanceId,
                                    entry->NetworkEvent(id).eventId);
        }
    }

  private:
    struct Remote {
        const ServiceDeployment* entry{nullptr};
        std::shared_ptr<RemoteEndpoint> endpoint;
        bool announced{false};
    };

    void WriteConfiguration() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string{base != nullptr && *base != '\0' ? base : "/tmp"} + "/tdia-someip-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw DeploymentError("no folder for the SOME/IP stack's configuration in " + pattern);
        }
        m_directory = pattern;
        m_configuration = m_directory + "/vsomeip.json";
        std::ofstream file{m_configuration};
        file << StackConfiguration(m_deployment);
        if (!file.flush()) {
            throw DeploymentError("the SOME/IP stack's configuration could not be written to " +
                                  m_configuration);
        }
    }

    Clock::time_point ExpireCalls(Clock::time_point now) {
        std::vector<std::shared_ptr<RemoteEndpoint>> endpoints;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            for (const auto& remote : m_remote) {
                endpoints.push_back(remote.second.endpoint);
            }
        }
        Clock::time_point next = Clock::time_point::max();
        for (const auto& endpoint : endpoints) {
            next = std::min(next, endpoint->Expire(now));
        }
        return next;
    }

    void OnAvailability(vsomeip::service_t service, vsomeip::instance_t instance, bool available) {
        std::shared_ptr<RemoteEndpoint> lost;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            const auto found = m_remote.find({service, instance});
            if (found == m_remote.end()) {
                return;
            }
            auto& remote = found->second;
            // This process's own offer is found through the local registry already.
            if (m_offered.count({service, instance}) != 0 || available == remote.announced) {
                return;
            }
            remote.announced = available;
            if (available) {
                remote.endpoint->SetAvailable();
                m_registry.Add(remote.entry->interface,
                               binding::Offer{remote.entry->instance, remote.endpoint});
            } else {
                m_registry.Remove(remote.entry->interface, remote.endpoint);
                lost = std::move(remote.endpoint);
                remote.endpoint =
                    std::make_shared<RemoteEndpoint>(m_app, *remote.entry, m_deadlines);
            }
        }
        binding::internal::Trace(available ? "found on the network" : "lost on the network",
                                 {{"serviceId", Hex4(service)}, {"instanceId", Hex4(instance)}});
        if (lost) {
            lost->Lost();
        }
    }

    void OnMessage(const std::shared_ptr<vsomeip::message>& message) {
        const Key key{message->get_service(), message->get_instance()};
        const auto type = message->get_message_type();
        if (type == vsomeip::message_type_e::MT_REQUEST ||
            type == vsomeip::message_type_e::MT_REQUEST_NO_RETURN) {
            m_queue->Handed();
            OnRequest(key, message);
            return;
        }
        std::shared_ptr<RemoteEndpoint> endpoint;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            const auto found = m_remote.find(key);
            if (found == m_remote.end() || !found->second.announced) {
                return;
            }
            endpoint = found->second.endpoint;
        }
        if (type == vsomeip::message_type_e::MT_NOTIFICATION) {
            endpoint->OnNotification(message);
        } else if (type == vsomeip::message_type_e::MT_RESPONSE ||
                   type == vsomeip::message_type_e::MT_ERROR) {
            endpoint->OnResponse(message);
        }
    }

    void OnRequest(const Key& key, const std::shared_ptr<vsomeip::message>& message) {
        const auto refuse = [&](vsomeip::return_code_e code) {
            if (message->get_message_type() == vsomeip::message_type_e::MT_REQUEST) {
                auto response = vsomeip::runtime::get()->create_response(message);
                response->set_message_type(vsomeip::message_type_e::MT_ERROR);
                response->set_return_code(code);
                m_app->send(response);
            }
        };
        OfferedInstance offered;
        {
            std::lock_guard<std::mutex> lock{m_mutex};
            const auto found = m_offered.find(key);
            if (found != m_offered.end()) {
                offered = found->second;
            }
        }
        const auto port = offered.port.lock();
        if (!port) {
            refuse(static_cast<vsomeip::return_code_e>(
                WireReturnCode(reply_code::kServiceNotAvailable)));
            return;
        }
        const auto method = offered.entry->LocalMethod(message->get_method());
        if (!method) {
            refuse(vsomeip::return_code_e::E_UNKNOWN_METHOD);
            return;
        }
        if (++*m_inFlight > kMaxRequestsInFlight) {
            --*m_inFlight;
            Incident(ara::log::LogLevel::kWarn, "network request refused",
                     {{"service", port->Service()}, {"reason", "too many requests at once"}});
            refuse(vsomeip::return_code_e::E_NOT_READY);
            return;
        }
        auto caller = std::make_shared<NetworkCaller>(m_app, message, m_inFlight);
        MessageHeader header;
        header.service_id = offered.number;
        header.method_id = *method;
        header.client_id = message->get_client();
        header.session_id = message->get_session();
        header.interface_version = static_cast<std::uint8_t>(offered.descriptionWord >> 16);
        header.message_type = MessageType::kRequest;
        const auto bytes = Local(header, message->get_payload());
        port->HandleRequest(bytes.data(), bytes.size(), caller);
    }

    const Deployment m_deployment;
    binding::internal::Registry& m_registry;
    [[maybe_unused]] binding::internal::Pools& m_pools;
    std::string m_directory;
    std::string m_configuration;
    std::shared_ptr<vsomeip::application> m_app;
    std::thread m_thread;
    const std::shared_ptr<CallDeadlines> m_deadlines{std::make_shared<CallDeadlines>()};
    // Fails the calls that wait too long for their answer.
    std::thread m_timer;
    std::mutex m_mutex;
    std::map<Key, Remote> m_remote;
    std::map<Key, OfferedInstance> m_offered;
    std::shared_ptr<std::atomic<std::size_t>> m_inFlight{
        std::make_shared<std::atomic<std::size_t>>(0)};
    const std::shared_ptr<RequestQueue> m_queue{std::make_shared<RequestQueue>()};
};

}  // namespace

std::uint8_t WireReturnCode(std::uint8_t replyCode) {
    switch (replyCode) {
        case reply_code::kHandlerFailed:
            return 0x01;  // E_NOT_OK
        case reply_code::kUnknownMethod:
            return 0x03;  // E_UNKNOWN_METHOD
        case reply_code::kNotReady:
            return 0x04;  // E_NOT_READY
        case reply_code::kServiceNotAvailable:
            return 0x05;  // E_NOT_REACHABLE
        case reply_code::kMalformedMessage:
            return 0x09;  // E_MALFORMED_MESSAGE
        default:
            break;
    }
    // Application errors and the protocol's own codes travel as they are; anything else the
    // receiving stack would drop, so it goes as a plain failure.
    const bool accepted = replyCode <= 0x0A || (replyCode >= 0x20 && replyCode <= 0x5E);
    return accepted ? replyCode : 0x01;
}

std::uint8_t ReplyCodeFromWire(std::uint8_t returnCode) {
    switch (returnCode) {
        case 0x03:
            return reply_code::kUnknownMethod;
        case 0x04:
            return reply_code::kNotReady;
        case 0x05:
            return reply_code::kServiceNotAvailable;
        case 0x09:
            return reply_code::kMalformedMessage;
        default:
            return returnCode;
    }
}

std::unique_ptr<NetworkBinding> NetworkBinding::StartFromSetting(
    binding::internal::Registry& registry, binding::internal::Pools& pools) {
    const char* path = std::getenv(kDeploymentSetting);
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    Deployment deployment = LoadDeployment(path);
    if (!deployment.AnyOnNetwork()) {
        return nullptr;
    }
    auto binding = std::make_unique<Binding>(std::move(deployment), registry, pools);
    binding->Start();
    return binding;
}

}  // namespace px::com::network

#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "internal.h"
#include "network_binding.h"
#include "px/com/exceptions.h"
#include "px/com/someip/message.h"
#include "registry.h"
#include "transport.h"

namespace px::com::binding {

namespace {

using someip::MessageHeader;
using someip::MessageType;
namespace reply_code = someip::reply_code;

// The instances built in this process, so that one is never built twice.
class Instances {
  public:
    static Instances& Get() {
        static Instances* instances = new Instances;
        return *instances;
    }
    bool Claim(const std::string& service, const std::string& instance) {
        std::lock_guard<std::mutex> lock{m_mutex};
        return m_claimed.emplace(service, instance).second;
    }
    void Release(const std::string& service, const std::string& instance) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_claimed.erase({service, instance});
    }

  private:
    std::mutex m_mutex;
    std::set<std::pair<std::string, std::string>> m_claimed;
};

// The server ports of this process by number, for requests that come through connections.
class PortsByNumber {
  public:
    static PortsByNumber& Get() {
        static PortsByNumber* ports = new PortsByNumber;
        return *ports;
    }
    void Add(std::uint16_t number, const std::shared_ptr<ServerPort>& port) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_ports[number] = port;
    }
    void Remove(std::uint16_t number) {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_ports.erase(number);
    }
    std::shared_ptr<ServerPort> Find(std::uint16_t number) {
        std::lock_guard<std::mutex> lock{m_mutex};
        const auto found = m_ports.find(number);
        return found == m_ports.end() ? nullptr : found->second.lock();
    }

  private:
    std::mutex m_mutex;
    std::map<std::uint16_t, std::weak_ptr<ServerPort>> m_ports;
};

// Reaches a server port of this process.
class LocalEndpoint : public Endpoint {
  public:
    LocalEndpoint(std::weak_ptr<ServerPort> port, std::uint16_t number)
        : m_port{std::move(port)}, m_number{number} {}

    bool Available() const override {
        const auto port = m_port.lock();
        return port && port->IsOffered();
    }
    std::uint16_t ServiceNumber() const noexcept override { return m_number; }
    bool Request(const Bytes& message, const std::shared_ptr<MessageSink>& from) override {
        const auto port = m_port.lock();
        if (!port) {
            return false;
        }
        port->HandleRequest(message.data(), message.size(), from);
        return true;
    }
    bool Subscribe(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) override;
    void Unsubscribe(std::uint16_t eventId, const MessageSink& sink) override;

  private:
    std::weak_ptr<ServerPort> m_port;
    std::uint16_t m_number;
};

// Sends the reply of one request back to where it came from, once. A responder dropped without
// a reply answers kHandlerFailed, so that no caller waits for ever.
class ReplyPath : public Responder {
  public:
    ReplyPath(const MessageHeader& request, std::shared_ptr<MessageSink> to)
        : m_request{request}, m_to{std::move(to)} {}
    ~ReplyPath() override {
        if (!m_answered.load()) {
            Reply(reply_code::kHandlerFailed, {});
        }
    }

    void Reply(std::uint8_t code, const Bytes& payload) override {
        if (m_answered.exchange(true)) {
            return;
        }
        MessageHeader header = m_request;
        header.message_type =
            code == reply_code::kOk ? MessageType::kResponse : MessageType::kError;
        header.return_code = code;
        // A short reply is put together on the stack.
        std::array<std::uint8_t, kShortReply> buffer;
        if (someip::kHeaderSize + payload.size() <= buffer.size()) {
            const std::size_t size = someip::EncodeMessage(header, payload, buffer.data());
            m_to->OnMessage(buffer.data(), size);
            return;
        }
        const auto message = someip::EncodeMessage(header, payload);
        m_to->OnMessage(message.data(), message.size());
    }

  private:
    static constexpr std::size_t kShortReply = 256;

    const MessageHeader m_request;
    const std::shared_ptr<MessageSink> m_to;
    std::atomic<bool> m_answered{false};
};

// Subscribers and callers are told apart by their sink: client identifiers are unique within
// one process only, and sinks of other processes arrive through connections.
using Sinks = std::map<const MessageSink*, std::weak_ptr<MessageSink>>;

constexpr std::size_t kFirstClientPrune = 64;

struct FieldSlot {
    std::optional<Bytes> value;
    std::uint16_t getMethodId{0};
    bool customGet{false};
};

}  // namespace

struct ServerPort::State {
    State(std::string serviceName, std::string instanceName, std::uint32_t word,
          Method_call_processing_mode processingMode)
        : service{std::move(serviceName)},
          instance{std::move(instanceName)},
          descriptionWord{word},
          mode{processingMode},
          number{internal::AcquireServiceNumber()},
          pools{&internal::CurrentPools()},
          gate{"a method handler of " + service} {
        if (mode == Method_call_processing_mode::kEventSingleThread) {
            serial = internal::MakeSerialExecutor(pools->server);
        }
        gate.Close();
    }
    ~State() {
        PortsByNumber::Get().Remove(number);
        internal::ReleaseServiceNumber(number);
        ReleaseInstance();
    }

    // Frees the instance identifier once, whichever comes first: the owner closing the port or
    // the port's end. Later it may belong to another port already.
    void ReleaseInstance() {
        if (claimed.exchange(false)) {
            Instances::Get().Release(service, instance);
        }
    }

    const std::string service;
    const std::string instance;
    const std::uint32_t descriptionWord;
    const Method_call_processing_mode mode;
    const std::uint16_t number;
    internal::Pools* const pools;
    std::shared_ptr<SerialExecutor> serial;
    std::shared_ptr<LocalEndpoint> endpoint;
    std::atomic<bool> claimed{true};

    // Taken shared by requests, which find their handler and their caller known.
    mutable std::shared_mutex mutex;
    bool offered{false};
    std::unordered_map<std::uint16_t, std::shared_ptr<const MethodHandler>> methods;
    std::map<std::uint16_t, FieldSlot> fields;
    std::map<std::uint16_t, Sinks> subscribers;
    // The callers and subscribers to tell when the instance goes; those that are gone are
    // dropped whenever the map has doubled since they were last.
    Sinks clients;
    std::size_t pruneClientsAt{kFirstClientPrune};
    HandlerGate gate;

    // Sends a notification to the event's subscribers; called with the mutex held so that every
    // subscriber sees the values in the order they were set. A subscriber that is gone is
    // dropped.
    void NotifyLocked(std::uint16_t eventId, const Bytes& payload) {
        const auto found = subscribers.find(eventId);
        if (found == subscribers.end() || found->second.empty()) {
            return;
        }
        const auto message = Notification(eventId, payload);
        auto& list = found->second;
        for (auto entry = list.begin(); entry != list.end();) {
            if (const auto sink = entry->second.lock()) {
                sink->OnMessage(message.data(), message.size());
                ++entry;
            } else {
                entry = list.erase(entry);
            }
        }
    }

    bool KnowsClientLocked(const std::shared_ptr<MessageSink>& sink) const {
        const auto found = clients.find(sink.get());
        return found != clients.end() && !found->second.expired();
    }

    void RememberClientLocked(const std::shared_ptr<MessageSink>& sink) {
        auto& known = clients[sink.get()];
        if (known.expired()) {
            known = sink;
        }
        if (clients.size() >= pruneClientsAt) {
            for (auto entry = clients.begin(); entry != clients.end();) {
                entry = entry->second.expired() ? clients.erase(entry) : std::next(entry);
            }
            pruneClientsAt = std::max(kFirstClientPrune, 2 * clients.size());
        }
    }

    Bytes Notification(std::uint16_t eventId, const Bytes& payload) const {
        MessageHeader header;
        header.service_id = number;
        header.method_id = static_cast<std::uint16_t>(someip::kEventFlag | eventId);
        header.interface_version = static_cast<std::uint8_t>(descriptionWord >> 16);
        header.message_type = MessageType::kNotification;
        return someip::EncodeMessage(header, payload);
    }
};

namespace {

bool LocalEndpoint::Subscribe(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) {
    const auto port = m_port.lock();
    return port && port->AddSubscriber(eventId, sink);
}

void LocalEndpoint::Unsubscribe(std::uint16_t eventId, const MessageSink& sink) {
    if (const auto port = m_port.lock()) {
        port->RemoveSubscriber(eventId, sink);
    }
}

}  // namespace

std::shared_ptr<ServerPort> ServerPort::Create(std::string service, std::string instance,
                                               std::uint32_t descriptionWord,
                                               Method_call_processing_mode mode) {
    const auto refuse = [&](const std::string& reason) {
        internal::Incident(ara::log::LogLevel::kError, "skeleton refused",
                           {{"service", service}, {"instance", instance}, {"reason", reason}});
        throw Invalid_argument_exception(reason);
    };
    if (instance.empty() || instance == "*") {
        refuse("an offered instance needs a concrete instance identifier");
    }
    if (mode != Method_call_processing_mode::kEvent &&
        mode != Method_call_processing_mode::kEventSingleThread) {
        refuse("method calls can only be processed on events");
    }
    if (!Instances::Get().Claim(service, instance)) {
        refuse("the instance " + instance + " of " + service + " exists already");
    }
    std::unique_ptr<State> state;
    try {
        state =
            std::make_unique<State>(std::move(service), std::move(instance), descriptionWord, mode);
    } catch (...) {
        Instances::Get().Release(service, instance);
        throw;
    }
    std::shared_ptr<ServerPort> port{new ServerPort(std::move(state))};
    port->m_state->endpoint = std::make_shared<LocalEndpoint>(port, port->m_state->number);
    PortsByNumber::Get().Add(port->m_state->number, port);
    return port;
}

ServerPort::ServerPort(std::unique_ptr<State> state) : m_state{std::move(state)} {}

ServerPort::~ServerPort() {
    StopOffer();
}

const std::string& ServerPort::Service() const noexcept {
    return m_state->service;
}
const std::string& ServerPort::Instance() const noexcept {
    return m_state->instance;
}
std::uint16_t ServerPort::Number() const noexcept {
    return m_state->number;
}
std::uint32_t ServerPort::DescriptionWord() const noexcept {
    return m_state->descriptionWord;
}
std::vector<std::uint16_t> ServerPort::FieldEvents() const {
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    std::vector<std::uint16_t> events;
    for (const auto& field : m_state->fields) {
        events.push_back(field.first);
    }
    return events;
}

void ServerPort::SetMethodHandler(std::uint16_t methodId, MethodHandler handler) {
    auto shared = std::make_shared<const MethodHandler>(std::move(handler));
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    m_state->methods[methodId] = std::move(shared);
    for (auto& field : m_state->fields) {
        if (field.second.getMethodId == methodId) {
            field.second.customGet = true;
        }
    }
}

void ServerPort::DeclareField(std::uint16_t eventId, std::uint16_t getMethodId) {
    std::weak_ptr<ServerPort> self = weak_from_this();
    auto answer = std::make_shared<const MethodHandler>(
        [self, eventId](const std::uint8_t*, std::size_t, std::shared_ptr<Responder> responder) {
            Bytes value;
            const auto port = self.lock();
            if (port && port->GetFieldValue(eventId, value)) {
                responder->Reply(reply_code::kOk, value);
            } else {
                responder->Reply(reply_code::kNotReady, {});
            }
        });
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    auto& field = m_state->fields[eventId];
    field.getMethodId = getMethodId;
    m_state->methods.emplace(getMethodId, std::move(answer));
}

void ServerPort::SetFieldValue(std::uint16_t eventId, Bytes value) {
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    auto& field = m_state->fields[eventId];
    field.value = std::move(value);
    if (m_state->offered) {
        m_state->NotifyLocked(eventId, *field.value);
    }
}

bool ServerPort::GetFieldValue(std::uint16_t eventId, Bytes& value) const {
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    const auto found = m_state->fields.find(eventId);
    if (found == m_state->fields.end() || !found->second.value) {
        return false;
    }
    value = *found->second.value;
    return true;
}

void ServerPort::Notify(std::uint16_t eventId, const Bytes& payload) {
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    if (m_state->offered) {
        m_state->NotifyLocked(eventId, payload);
    }
}

bool ServerPort::AddSubscriber(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) {
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    if (!m_state->offered) {
        return false;
    }
    auto& subscriber = m_state->subscribers[eventId][sink.get()];
    if (subscriber.expired()) {
        subscriber = sink;
        m_state->RememberClientLocked(sink);
        // A field's current value goes to the new subscriber first, before any later update.
        const auto field = m_state->fields.find(eventId);
        if (field != m_state->fields.end() && field->second.value) {
            const auto message = m_state->Notification(eventId, *field->second.value);
            sink->OnMessage(message.data(), message.size());
        }
        internal::Trace("subscribed", {{"service", m_state->service},
                                       {"instance", m_state->instance},
                                       {"eventId", std::to_string(eventId)}});
    }
    // Every subscription sent is acknowledged, also one the sink held already: the client counts
    // them.
    sink->OnSubscribed(m_state->number, eventId);
    return true;
}

void ServerPort::RemoveSubscriber(std::uint16_t eventId, const MessageSink& sink) {
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    auto found = m_state->subscribers.find(eventId);
    if (found == m_state->subscribers.end()) {
        return;
    }
    found->second.erase(&sink);
}

void ServerPort::Offer() {
    {
        std::lock_guard<std::shared_mutex> lock{m_state->mutex};
        if (m_state->offered) {
            return;
        }
        for (const auto& field : m_state->fields) {
            if (!field.second.value && !field.second.customGet) {
                internal::Incident(ara::log::LogLevel::kError, "offer refused",
                                   {{"service", m_state->service},
                                    {"instance", m_state->instance},
                                    {"reason", "a field has no value"}});
                throw Invalid_argument_exception("field " + std::to_string(field.first) + " of " +
                                                 m_state->service + " has no value to offer");
            }
        }
        // One process of the runtime directory offers an instance: the one that offered it
        // first, while it lives.
        if (auto* transport = internal::TheTransport()) {
            const long holder = transport->Claim(m_state->service, m_state->instance);
            if (holder != 0) {
                const std::string other =
                    holder > 0 ? "process " + std::to_string(holder) : "another process";
                internal::Incident(ara::log::LogLevel::kError, "offer refused",
                                   {{"service", m_state->service},
                                    {"instance", m_state->instance},
                                    {"reason", other + " offers it already"},
                                    {"pid", std::to_string(::getpid())},
                                    {"offeredBy", holder > 0 ? std::to_string(holder) : "?"}});
                throw Invalid_argument_exception("the instance " + m_state->instance + " of " +
                                                 m_state->service + " is offered by " + other +
                                                 " already");
            }
        }
        m_state->gate.Open();
        m_state->offered = true;
    }
    internal::TheRegistry().Add(m_state->service,
                                binding::Offer{m_state->instance, m_state->endpoint});
    // Other processes learn of the offer only through the transport.
    if (auto* transport = internal::TheTransport()) {
        transport->Announce(m_state->number, m_state->service, m_state->instance,
                            m_state->descriptionWord);
    }
    if (auto* network = internal::TheNetwork()) {
        network->Offered(shared_from_this());
    }
    internal::Trace("offered", {{"service", m_state->service}, {"instance", m_state->instance}});
}

void ServerPort::StopOffer() {
    std::map<const MessageSink*, std::weak_ptr<MessageSink>> clients;
    {
        std::lock_guard<std::shared_mutex> lock{m_state->mutex};
        if (!m_state->offered) {
            return;
        }
        m_state->offered = false;
        m_state->subscribers.clear();
        clients = std::move(m_state->clients);
        m_state->clients.clear();
    }
    if (auto* network = internal::TheNetwork()) {
        network->Withdrawn(*this);
    }
    internal::TheRegistry().Remove(m_state->service, m_state->endpoint);
    if (auto* transport = internal::TheTransport()) {
        transport->Withdraw(m_state->number);
        transport->Release(m_state->service, m_state->instance);
    }
    for (const auto& client : clients) {
        if (const auto sink = client.second.lock()) {
            sink->OnEndpointLost(*m_state->endpoint);
        }
    }
    m_state->gate.Close();
    internal::Trace("withdrawn", {{"service", m_state->service}, {"instance", m_state->instance}});
}

void ServerPort::Close() {
    StopOffer();
    m_state->ReleaseInstance();
}

bool ServerPort::IsOffered() const {
    std::lock_guard<std::shared_mutex> lock{m_state->mutex};
    return m_state->offered;
}

void ServerPort::HandleRequest(const std::uint8_t* data, std::size_t size,
                               const std::shared_ptr<MessageSink>& from, bool here) {
    MessageHeader header;
    try {
        header = someip::DecodeHeader(data, size);
    } catch (const std::exception& error) {
        internal::Incident(ara::log::LogLevel::kWarn, "malformed request dropped",
                           {{"service", m_state->service}, {"reason", error.what()}});
        return;
    }
    auto responder = std::make_shared<ReplyPath>(header, from);
    if (header.message_type != MessageType::kRequest || header.service_id != m_state->number) {
        responder->Reply(reply_code::kMalformedMessage, {});
        return;
    }
    std::shared_ptr<const MethodHandler> handler;
    bool known = false;
    {
        std::shared_lock<std::shared_mutex> lock{m_state->mutex};
        if (!m_state->offered) {
            responder->Reply(reply_code::kServiceNotAvailable, {});
            return;
        }
        const auto found = m_state->methods.find(header.method_id);
        if (found == m_state->methods.end()) {
            responder->Reply(reply_code::kUnknownMethod, {});
            return;
        }
        handler = found->second;
        known = m_state->KnowsClientLocked(from);
    }
    if (!known) {
        // Not once the instance has gone meanwhile: its callers were told then.
        std::lock_guard<std::shared_mutex> lock{m_state->mutex};
        if (m_state->offered) {
            m_state->RememberClientLocked(from);
        }
    }
    if (here && !m_state->serial && m_state->pools->server.RunsThisThread()) {
        const auto call = [&] {
            (*handler)(data + someip::kHeaderSize, size - someip::kHeaderSize, responder);
        };
        // A reference alone fits in the gate's function without a copy on the heap.
        const bool ran = m_state->gate.Run([&call] { call(); });
        if (!ran) {
            responder->Reply(reply_code::kServiceNotAvailable, {});
        }
        return;
    }
    auto payload = std::make_shared<const Bytes>(data + someip::kHeaderSize, data + size);
    auto call = [state = m_state.get(), self = shared_from_this(), handler = std::move(handler),
                 payload = std::move(payload), responder] {
        const bool ran =
            state->gate.Run([&] { (*handler)(payload->data(), payload->size(), responder); });
        if (!ran) {
            responder->Reply(reply_code::kServiceNotAvailable, {});
        }
    };
    if (m_state->serial) {
        m_state->serial->Post(std::move(call));
    } else {
        internal::Post(m_state->pools->server, std::move(call));
    }
}

}  // namespace px::com::binding

namespace px::com::binding::internal {

std::shared_ptr<ServerPort> FindServerPort(std::uint16_t number) {
    return PortsByNumber::Get().Find(number);
}

}  // namespace px::com::binding::internal

#include <atomic>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "px/com/exceptions.h"
#include "px/com/someip/message.h"

namespace px::com::binding {

namespace {

using someip::MessageHeader;
using someip::MessageType;
namespace reply_code = someip::reply_code;

// One subscription of a client port: its samples run one after the other on its own serial
// executor, guarded so that Close() can wait for a running one.
class SubscriptionImpl : public ClientPort::Subscription,
                         public std::enable_shared_from_this<SubscriptionImpl> {
  public:
    SubscriptionImpl(std::weak_ptr<ClientPort> port, std::uint16_t eventId,
                     ClientPort::SampleHandler handler, ClientPort::StateHandler onState,
                     std::shared_ptr<SerialExecutor> executor)
        : m_port{std::move(port)},
          m_eventId{eventId},
          m_handler{std::move(handler)},
          m_onState{std::move(onState)},
          m_executor{std::move(executor)},
          m_gate{"a receive handler"} {}

    std::uint16_t EventId() const noexcept { return m_eventId; }

    void Deliver(std::shared_ptr<const Bytes> message) {
        m_executor->Post([self = shared_from_this(), message = std::move(message)] {
            self->m_gate.Run([&] {
                self->m_handler(message->data() + someip::kHeaderSize,
                                message->size() - someip::kHeaderSize);
            });
        });
    }

    // The state changes after the samples delivered before it; the handler hears of changes
    // only.
    void SetState(bool subscribed) {
        m_executor->Post([self = shared_from_this(), subscribed] {
            if (self->m_acknowledged.exchange(subscribed) == subscribed || !self->m_onState) {
                return;
            }
            self->m_gate.Run([&] { self->m_onState(subscribed); });
        });
    }

    void Close() override;
    bool Acknowledged() const override { return m_acknowledged.load(); }

  private:
    std::weak_ptr<ClientPort> m_port;
    const std::uint16_t m_eventId;
    const ClientPort::SampleHandler m_handler;
    const ClientPort::StateHandler m_onState;
    const std::shared_ptr<SerialExecutor> m_executor;
    HandlerGate m_gate;
    std::atomic<bool> m_acknowledged{false};
};

}  // namespace

struct ClientPort::State {
    internal::Pools* pools{nullptr};
    std::mutex mutex;
    std::uint16_t nextSession{0};
    std::unordered_map<std::uint16_t, ReplyHandler> pending;
    std::multimap<std::uint16_t, std::weak_ptr<SubscriptionImpl>> subscriptions;
    // By event: the subscriptions sent that the instance has not acknowledged yet. Acknowledgements
    // come in the order of the subscriptions, so the event's subscriptions are taken on once the
    // last one sent is.
    std::map<std::uint16_t, std::size_t> unacknowledged;

    // Every live subscription of the event, or of every event.
    std::vector<std::shared_ptr<SubscriptionImpl>> LiveLocked(
        std::optional<std::uint16_t> eventId) {
        std::vector<std::shared_ptr<SubscriptionImpl>> live;
        const auto first = eventId ? subscriptions.lower_bound(*eventId) : subscriptions.begin();
        const auto last = eventId ? subscriptions.upper_bound(*eventId) : subscriptions.end();
        for (auto entry = first; entry != last; ++entry) {
            if (auto subscription = entry->second.lock()) {
                live.push_back(std::move(subscription));
            }
        }
        return live;
    }

    std::uint16_t NextSession() {
        do {
            nextSession = static_cast<std::uint16_t>(nextSession == 0xFFFF ? 1 : nextSession + 1);
        } while (pending.count(nextSession) != 0);
        return nextSession;
    }

    // Takes every pending call out, to fail them outside the lock.
    std::unordered_map<std::uint16_t, ReplyHandler> TakePending() {
        std::lock_guard<std::mutex> lock{mutex};
        return std::move(pending);
    }

    void Forget(const SubscriptionImpl& subscription, bool& lastOfEvent) {
        std::lock_guard<std::mutex> lock{mutex};
        const auto range = subscriptions.equal_range(subscription.EventId());
        for (auto entry = range.first; entry != range.second;) {
            const auto alive = entry->second.lock();
            entry = (!alive || alive.get() == &subscription) ? subscriptions.erase(entry)
                                                             : std::next(entry);
        }
        lastOfEvent = subscriptions.count(subscription.EventId()) == 0;
    }
};

void SubscriptionImpl::Close() {
    m_gate.Close();
    if (const auto port = m_port.lock()) {
        port->Unsubscribe(*this);
    }
}

std::shared_ptr<ClientPort> ClientPort::Create(std::shared_ptr<Endpoint> endpoint,
                                               std::uint32_t descriptionWord) {
    if (!endpoint) {
        throw Invalid_argument_exception("a proxy needs the handle of a found instance");
    }
    return std::shared_ptr<ClientPort>(new ClientPort(std::move(endpoint), descriptionWord));
}

ClientPort::ClientPort(std::shared_ptr<Endpoint> endpoint, std::uint32_t descriptionWord)
    : m_endpoint{std::move(endpoint)},
      m_descriptionWord{descriptionWord},
      m_clientId{internal::AcquireClientId()},
      m_state{std::make_unique<State>()} {
    m_state->pools = &internal::CurrentPools();
}

ClientPort::~ClientPort() {
    // Nobody can answer these any more; their callers must not wait for ever.
    for (auto& entry : m_state->TakePending()) {
        entry.second(reply_code::kServiceNotAvailable, nullptr, 0);
    }
    // Before the identifier is free: a new port may take it at once.
    m_endpoint->Forget(*this);
    internal::ReleaseClientId(m_clientId);
}

std::shared_ptr<qm::com::WaitHelper> ClientPort::Call(std::uint16_t methodId, const Bytes& payload,
                                                      ReplyHandler onReply) {
    if (!m_endpoint->Available()) {
        throw Service_not_available_exception("the service instance is not offered");
    }
    std::uint16_t session = 0;
    {
        std::lock_guard<std::mutex> lock{m_state->mutex};
        session = m_state->NextSession();
        m_state->pending.emplace(session, std::move(onReply));
    }
    MessageHeader header;
    header.service_id = m_endpoint->ServiceNumber();
    header.method_id = methodId;
    header.client_id = m_clientId;
    header.session_id = session;
    header.interface_version = static_cast<std::uint8_t>(m_descriptionWord >> 16);
    header.message_type = MessageType::kRequest;
    std::shared_ptr<qm::com::WaitHelper> reader;
    if (!m_endpoint->RequestWithReader(someip::EncodeMessage(header, payload), shared_from_this(),
                                       reader)) {
        {
            std::lock_guard<std::mutex> lock{m_state->mutex};
            m_state->pending.erase(session);
        }
        throw Service_not_available_exception("the service instance is not offered");
    }
    return reader;
}

std::shared_ptr<ClientPort::Subscription> ClientPort::Subscribe(std::uint16_t eventId,
                                                                SampleHandler onSample,
                                                                StateHandler onState) {
    auto subscription = std::make_shared<SubscriptionImpl>(
        weak_from_this(), eventId, std::move(onSample), std::move(onState),
        internal::MakeSerialExecutor(m_state->pools->client));
    {
        std::lock_guard<std::mutex> lock{m_state->mutex};
        m_state->subscriptions.emplace(eventId, subscription);
        ++m_state->unacknowledged[eventId];
    }
    // Not offered any more: the subscription stays quiet and pending, as after a withdrawal.
    if (!m_endpoint->Subscribe(eventId, shared_from_this())) {
        std::lock_guard<std::mutex> lock{m_state->mutex};
        const auto found = m_state->unacknowledged.find(eventId);
        if (found != m_state->unacknowledged.end() && --found->second == 0) {
            m_state->unacknowledged.erase(found);
        }
    }
    return subscription;
}

void ClientPort::Unsubscribe(const Subscription& subscription) {
    const auto& impl = static_cast<const SubscriptionImpl&>(subscription);
    bool last = false;
    m_state->Forget(impl, last);
    if (last) {
        m_endpoint->Unsubscribe(impl.EventId(), *this);
    }
}

void ClientPort::OnMessage(const std::uint8_t* data, std::size_t size) {
    MessageHeader header;
    try {
        header = someip::DecodeHeader(data, size);
    } catch (const std::exception& error) {
        internal::Incident(ara::log::LogLevel::kWarn, "malformed message dropped",
                           {{"reason", error.what()}});
        return;
    }
    if (header.message_type == MessageType::kNotification) {
        const auto eventId = static_cast<std::uint16_t>(header.method_id & ~someip::kEventFlag);
        auto message = std::make_shared<const Bytes>(data, data + size);
        std::lock_guard<std::mutex> lock{m_state->mutex};
        const auto range = m_state->subscriptions.equal_range(eventId);
        for (auto entry = range.first; entry != range.second; ++entry) {
            if (const auto subscription = entry->second.lock()) {
                subscription->Deliver(message);
            }
        }
        return;
    }
    if (header.message_type != MessageType::kResponse &&
        header.message_type != MessageType::kError) {
        return;
    }
    ReplyHandler handler;
    {
        std::lock_guard<std::mutex> lock{m_state->mutex};
        const auto found = m_state->pending.find(header.session_id);
        if (header.client_id != m_clientId || found == m_state->pending.end()) {
            // A late reply to a call that has failed already.
            return;
        }
        handler = std::move(found->second);
        m_state->pending.erase(found);
    }
    const std::uint8_t code =
        header.message_type == MessageType::kResponse && header.return_code == 0
            ? reply_code::kOk
            : (header.return_code == 0 ? reply_code::kMalformedMessage : header.return_code);
    handler(code, data + someip::kHeaderSize, size - someip::kHeaderSize);
}

void ClientPort::OnSubscribed(std::uint16_t serviceNumber, std::uint16_t eventId) {
    if (serviceNumber != m_endpoint->ServiceNumber()) {
        return;
    }
    std::lock_guard<std::mutex> lock{m_state->mutex};
    const auto found = m_state->unacknowledged.find(eventId);
    if (found == m_state->unacknowledged.end() || --found->second != 0) {
        return;
    }
    m_state->unacknowledged.erase(found);
    for (const auto& subscription : m_state->LiveLocked(eventId)) {
        subscription->SetState(true);
    }
}

void ClientPort::OnEndpointLost(const Endpoint& /*endpoint*/) {
    for (auto& entry : m_state->TakePending()) {
        entry.second(reply_code::kServiceNotAvailable, nullptr, 0);
    }
    std::lock_guard<std::mutex> lock{m_state->mutex};
    m_state->unacknowledged.clear();
    for (const auto& subscription : m_state->LiveLocked(std::nullopt)) {
        subscription->SetState(false);
    }
}

}  // namespace px::com::binding

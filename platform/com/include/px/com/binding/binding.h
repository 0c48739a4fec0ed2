// The byte level of the binding: ports that send and receive SOME/IP messages, the discovery of
// offered instances, and the executors handlers run on. The typed proxies and skeletons are
// built on this; the system itself never uses it directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "px/com/types.h"

namespace qm::com {
class WaitHelper;
}  // namespace qm::com

namespace px::com::binding {

using Bytes = std::vector<std::uint8_t>;

// Runs tasks one after the other, in posting order, on a pool's threads.
class SerialExecutor {
  public:
    virtual ~SerialExecutor() = default;
    virtual void Post(std::function<void()> task) = 0;
};

// Guards the calls of one handler: Close() refuses new calls and waits until every running call
// has returned, unless it is called from inside one of them. An exception leaving a call is
// caught and logged.
class HandlerGate {
  public:
    explicit HandlerGate(std::string what) : m_what{std::move(what)} {}
    HandlerGate(const HandlerGate&) = delete;
    HandlerGate& operator=(const HandlerGate&) = delete;

    // Runs the call unless the gate is closed; false when it was not run.
    bool Run(const std::function<void()>& call);
    void Open();
    void Close();
    bool IsOpen() const;

  private:
    // The call has returned, or was refused.
    void Leave();

    // A call takes no lock: it is counted, then looks at the gate. Close shuts it, then waits,
    // under the lock, for the count of the calls that saw it open.
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::atomic<bool> m_open{true};
    std::atomic<int> m_running{0};
    std::string m_what;
};

// Where a message comes from and where its answer goes: a client port, or a connection to
// another process.
class MessageSink {
  public:
    virtual ~MessageSink() = default;
    // A reply or notification for this sink.
    virtual void OnMessage(const std::uint8_t* data, std::size_t size) = 0;
    // The instance behind the endpoint is gone: every call pending on it fails.
    virtual void OnEndpointLost(const Endpoint& endpoint) = 0;
    // The instance numbered serviceNumber has taken on a subscription of this sink to the event,
    // after sending it what a new subscriber gets first.
    virtual void OnSubscribed(std::uint16_t serviceNumber, std::uint16_t eventId) = 0;
    virtual std::uint16_t ClientId() const noexcept = 0;
};

// How a client reaches one offered instance.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    virtual bool Available() const = 0;
    virtual std::uint16_t ServiceNumber() const noexcept = 0;
    // Passes a request on; its reply reaches the sink. Returns false when the instance is not
    // offered (nothing was sent).
    virtual bool Request(const Bytes& message, const std::shared_ptr<MessageSink>& from) = 0;
    // As Request; `reader` is set, where the endpoint has one, to what lets the caller read the
    // reply on its own thread while it waits for it.
    virtual bool RequestWithReader(const Bytes& message, const std::shared_ptr<MessageSink>& from,
                                   std::shared_ptr<qm::com::WaitHelper>& /*reader*/) {
        return Request(message, from);
    }
    virtual bool Subscribe(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink) = 0;
    virtual void Unsubscribe(std::uint16_t eventId, const MessageSink& sink) = 0;
    // The sink is going: whatever the endpoint keeps to reach it goes too, so that what a client
    // process holds does not grow with every proxy it ever made.
    virtual void Forget(const MessageSink& /*sink*/) {}
};

// A search for the offered instances of one service.
class FindRegistration {
  public:
    virtual ~FindRegistration() = default;
    // Ends the search; returns when no handler call runs (except the caller's own).
    virtual void Stop() = 0;
};

// One offered instance as the discovery knows it.
struct Offer {
    std::string instance;
    std::shared_ptr<Endpoint> endpoint;
};
using FindHandler = std::function<void(std::vector<Offer>)>;

// The discovery: the handler gets the full list of matching instances at once and after every
// change, on a serial executor of the client pool.
std::shared_ptr<FindRegistration> StartFind(const std::string& service, const std::string& instance,
                                            FindHandler handler);
std::vector<Offer> Find(const std::string& service, const std::string& instance);
// Every instance offered now, in this process or by its peers, with its service identifier.
std::vector<std::pair<std::string, Offer>> ListOffers();
// The runtime directory through which this process reaches the other processes of its user;
// empty when it keeps its services to itself (the setting is "off", or the directory cannot be
// used).
std::string RuntimeDirectory();

// The client side of one proxy: calls and subscriptions to one instance.
class ClientPort : public MessageSink, public std::enable_shared_from_this<ClientPort> {
  public:
    // Receives the reply code and payload exactly once: the reply, or a failure code when the
    // instance is lost first.
    using ReplyHandler =
        std::function<void(std::uint8_t code, const std::uint8_t* payload, std::size_t size)>;
    using SampleHandler = std::function<void(const std::uint8_t* payload, std::size_t size)>;
    // Told true when the instance has taken the subscription on, false when it is lost.
    using StateHandler = std::function<void(bool subscribed)>;

    class Subscription;

    static std::shared_ptr<ClientPort> Create(std::shared_ptr<Endpoint> endpoint,
                                              std::uint32_t descriptionWord);
    ~ClientPort() override;

    // Throws Service_not_available_exception at once when the instance is not offered. Returns
    // what lets a caller that waits for the reply read it on its own thread, if anything does.
    std::shared_ptr<qm::com::WaitHelper> Call(std::uint16_t methodId, const Bytes& payload,
                                              ReplyHandler onReply);

    // Each sample of the event reaches onSample on the subscription's serial executor; samples
    // of one subscription never overlap, those of different subscriptions run in parallel.
    // onState runs on the same executor, after the samples that came before it.
    std::shared_ptr<Subscription> Subscribe(std::uint16_t eventId, SampleHandler onSample,
                                            StateHandler onState = nullptr);
    // Called by a subscription when it closes.
    void Unsubscribe(const Subscription& subscription);

    const Endpoint& Target() const noexcept { return *m_endpoint; }
    std::uint32_t DescriptionWord() const noexcept { return m_descriptionWord; }

    void OnMessage(const std::uint8_t* data, std::size_t size) override;
    void OnEndpointLost(const Endpoint& endpoint) override;
    void OnSubscribed(std::uint16_t serviceNumber, std::uint16_t eventId) override;
    std::uint16_t ClientId() const noexcept override { return m_clientId; }

    struct State;

  private:
    ClientPort(std::shared_ptr<Endpoint> endpoint, std::uint32_t descriptionWord);

    std::shared_ptr<Endpoint> m_endpoint;
    std::uint32_t m_descriptionWord;
    std::uint16_t m_clientId;
    std::unique_ptr<State> m_state;
};

class ClientPort::Subscription {
  public:
    virtual ~Subscription() = default;
    // Ends delivery; returns when no sample handler call runs (except the caller's own).
    virtual void Close() = 0;
    // The instance has taken the subscription on, and has not been lost since.
    virtual bool Acknowledged() const = 0;
};

// Answers one request exactly once.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void Reply(std::uint8_t code, const Bytes& payload) = 0;
};

// The server side of one skeleton.
class ServerPort : public std::enable_shared_from_this<ServerPort> {
  public:
    using MethodHandler = std::function<void(const std::uint8_t* payload, std::size_t size,
                                             std::shared_ptr<Responder> responder)>;

    // Throws Invalid_argument_exception for an instance identifier that cannot be offered, a
    // processing mode the binding does not support, or an instance already built in this
    // process.
    static std::shared_ptr<ServerPort> Create(std::string service, std::string instance,
                                              std::uint32_t descriptionWord,
                                              Method_call_processing_mode mode);
    ~ServerPort();

    void SetMethodHandler(std::uint16_t methodId, MethodHandler handler);
    // A field: Get (getMethodId) answers its stored value unless a handler replaces it; the
    // instance cannot be offered before the field has a value or such a handler.
    void DeclareField(std::uint16_t eventId, std::uint16_t getMethodId);
    // Stores a field's value and sends it to its subscribers; a new subscriber gets it at once.
    void SetFieldValue(std::uint16_t eventId, Bytes value);
    bool GetFieldValue(std::uint16_t eventId, Bytes& value) const;
    // Sends an event to its subscribers.
    void Notify(std::uint16_t eventId, const Bytes& payload);

    // Checks the offer conditions, starts taking calls, then announces the instance.
    void Offer();
    // Withdraws the instance, fails the calls pending on it, then stops taking calls and waits
    // until no method handler runs (except the caller's own).
    void StopOffer();
    // Withdraws the instance for good as its owner goes: once it returns, the instance identifier
    // is free for a new port, even while a request still queued for this one keeps it alive.
    void Close();
    bool IsOffered() const;

    const std::string& Service() const noexcept;
    const std::string& Instance() const noexcept;
    // What another binding needs to carry the instance: the number requests address it by, its
    // description word, and the events that are fields.
    std::uint16_t Number() const noexcept;
    std::uint32_t DescriptionWord() const noexcept;
    std::vector<std::uint16_t> FieldEvents() const;

    // Subscriptions coming in through an endpoint; false when the instance is not offered.
    bool AddSubscriber(std::uint16_t eventId, const std::shared_ptr<MessageSink>& sink);
    void RemoveSubscriber(std::uint16_t eventId, const MessageSink& sink);

    // A request message from a client or a connection. here: the caller is a thread of the
    // server pool that read the request; the handler of a parallel instance runs on it at once,
    // without a hand-over, and the data need not outlive the call.
    void HandleRequest(const std::uint8_t* data, std::size_t size,
                       const std::shared_ptr<MessageSink>& from, bool here = false);

    struct State;

  private:
    explicit ServerPort(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace px::com::binding

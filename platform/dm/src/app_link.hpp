// What the Diagnostic Manager exchanges with the application over the communication runtime:
// calls of the application's diagnostic handlers, the DTC monitors' reports, and the services the
// Diagnostic Manager offers itself (a conversation per tester, the event memory). Every callback
// into the Diagnostic Manager goes through a Poster, so that it runs on the Diagnostic Manager's
// own thread and never after that thread's loop has gone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tdia::dm {

using Bytes = std::vector<std::uint8_t>;

// Hands tasks to the Diagnostic Manager's loop until Close.
class Poster {
  public:
    explicit Poster(std::function<void(std::function<void()>)> post) : m_post{std::move(post)} {}
    void Post(std::function<void()> task);
    void Close();

  private:
    std::mutex m_mutex;
    std::function<void(std::function<void()>)> m_post;
};

// Reply codes of the runtime besides 0 (value) and 2 (UDSServiceFailed).
constexpr std::uint8_t kReplyHandlerFailed = 0x80;
constexpr std::uint8_t kReplyNotOffered = 0xFF;

class AppLink {
  public:
    using Reply = std::function<void(std::uint8_t code, Bytes payload)>;

    explicit AppLink(std::shared_ptr<Poster> poster);
    ~AppLink();
    AppLink(const AppLink&) = delete;
    AppLink& operator=(const AppLink&) = delete;

    // Calls a method of an instance that the application offers; the reply (kReplyNotOffered when
    // the instance is not offered) reaches onReply on the loop, exactly once.
    void Call(const std::string& service, const std::string& instance, std::uint16_t method,
              const Bytes& payload, Reply onReply);

    // Follows every instance of the DTC monitor interface: onAction(instance, action) for each
    // report, onSubscribed(instance) once its reports are sure to arrive.
    void WatchMonitors(std::function<void(const std::string&, std::uint8_t)> onAction,
                       std::function<void(const std::string&)> onSubscribed);

    // The event memory, offered once; its Clear(group) reaches onClear on the loop.
    void OfferEventMemory(std::function<void(std::uint32_t)> onClear);
    void SetStoredEntries(std::uint32_t count);

    // A diagnostic conversation for one tester connection: offered active until it goes; Cancel
    // reaches onCancel on the loop.
    class Conversation {
      public:
        virtual ~Conversation() = default;
    };
    std::unique_ptr<Conversation> OpenConversation(const std::string& instance,
                                                   std::uint16_t tester, std::uint16_t entity,
                                                   std::function<void()> onCancel);

    // Ends the searches, subscriptions and offers; nothing reaches the loop afterwards.
    void Stop();

  private:
    struct State;
    std::shared_ptr<Poster> m_poster;
    std::unique_ptr<State> m_state;
};

// The request of a handler method whose arguments are bytes (if given) and the meta information.
Bytes HandlerRequest(const Bytes* bytesArgument = nullptr);

}  // namespace tdia::dm

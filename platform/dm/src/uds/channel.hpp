// One tester's UDS requests on a conversation of the core: the request lifecycle (one request at a
// time, busy while it runs; response pending before P2 runs out, the end at P2*; S3 back to the
// default session) around the service handlers. The transport hands it requests and takes its
// responses; it knows nothing of how they travel. Runs on the Diagnostic Manager's loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/conversation.hpp"
#include "core/ecu.hpp"
#include "uds_codec.hpp"

namespace tdia::dm::uds {

class Services;

class Channel final : public Conversation::Front {
  public:
    using Send = std::function<void(const Bytes&)>;

    // Opens the conversation of the tester with the core.
    Channel(Ecu& ecu, const Services& services, std::uint16_t tester, std::string peer, Send send);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // A request from the tester (at least one byte), functionally addressed or not.
    void OnRequest(const std::uint8_t* data, std::size_t size, bool functional);
    // The tester has gone: its running request is cancelled, its conversation closed.
    void Close();

    // For the service handlers, while their request runs. A handler's done callback that the
    // conversation calls runs only while the request is still the running one, and the channel
    // closes its conversation before it goes, so such a callback may hold the channel.
    Ecu& TheEcu() { return m_ecu; }
    Conversation& TheConversation() { return *m_conversation; }
    const Bytes& RequestBytes() const { return m_pending->request; }
    void Finish(Bytes response) { Finish(std::move(response), false); }
    void Refuse(std::uint8_t code);

  private:
    struct Pending {
        std::uint8_t service{};
        bool suppress{};
        bool functional{};
        bool pendingSent{};
        Bytes request;
    };

    void Interrupt() override;
    void Begin(const std::uint8_t* data, std::size_t size, bool functional, const Decoded& decoded);
    void Finish(Bytes response, bool cancelled);
    void ArmS3();

    Ecu& m_ecu;
    const Config& m_config;
    const Services& m_services;
    Send m_send;
    std::unique_ptr<Timer> m_p2;
    std::unique_ptr<Timer> m_p2Star;
    std::unique_ptr<Timer> m_s3;
    std::optional<Pending> m_pending;
    bool m_closed{false};
    std::shared_ptr<Conversation> m_conversation;
};

}  // namespace tdia::dm::uds

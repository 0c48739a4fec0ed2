#include "core/ecu.hpp"

#include <vector>

#include "ara/log/logging.h"

namespace tdia::dm {

Ecu::Ecu(Config config, AppLink& app, Clock& clock)
    : m_config{std::move(config)},
      m_app{app},
      m_clock{clock},
      m_faults{m_config, app},
      m_security{m_config, clock},
      m_lockExpiry{clock.MakeTimer()} {}

Ecu::~Ecu() {
    Stop();
}

std::shared_ptr<Conversation> Ecu::Open(Conversation::Front& front, std::uint16_t tester,
                                        std::string peer) {
    auto conversation = std::make_shared<Conversation>(*this, front, tester, std::move(peer));
    m_conversations.insert(conversation.get());
    conversation->Offer();
    return conversation;
}

void Ecu::Forget(Conversation* conversation) {
    m_conversations.erase(conversation);
    ReleaseLock(*conversation);
    m_faults.ReleaseDtcSetting(conversation);
}

void Ecu::Reset(std::uint8_t type) {
    ara::log::LogInfo() << "DM: ECU reset " << static_cast<int>(type)
                        << ", every conversation starts again";
    // Restarting a conversation may answer its running request, and a tester that reads nothing
    // loses its connection there: the conversations are walked on a copy, each kept while it
    // restarts.
    std::vector<std::weak_ptr<Conversation>> open;
    for (auto* conversation : m_conversations) {
        open.push_back(conversation->weak_from_this());
    }
    for (const auto& each : open) {
        if (const auto conversation = each.lock()) {
            conversation->Restart();
        }
    }
    m_faults.OnEcuReset();
    m_security.OnEcuReset();
}

bool Ecu::TakeLock(const Conversation& by, std::chrono::milliseconds expiry) {
    if (m_lockHolder != nullptr && m_lockHolder != &by) {
        return false;
    }
    m_lockHolder = &by;
    m_lockExpiry->Start(expiry, [this] { m_lockHolder = nullptr; });
    return true;
}

void Ecu::ReleaseLock(const Conversation& by) {
    if (m_lockHolder == &by) {
        m_lockHolder = nullptr;
        m_lockExpiry->Cancel();
    }
}

bool Ecu::MayChange(const Conversation& who) const {
    return m_lockHolder == nullptr || m_lockHolder == &who;
}

void Ecu::Stop() {
    m_security.Stop();
    m_lockExpiry->Cancel();
}

}  // namespace tdia::dm

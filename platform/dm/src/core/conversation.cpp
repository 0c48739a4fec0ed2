#include "core/conversation.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include "ara/log/logging.h"
#include "core/app_calls.hpp"
#include "core/ecu.hpp"
#include "uds_codec.hpp"

namespace tdia::dm {

namespace {

// The methods of service validation.
constexpr std::uint16_t kConfirmMethod = 0;
constexpr std::uint16_t kValidateMethod = 1;

}  // namespace

Conversation::Conversation(Ecu& ecu, Front& front, std::uint16_t tester, std::string peer)
    : m_ecu{ecu},
      m_config{ecu.Configuration()},
      m_front{front},
      m_tester{tester},
      m_peer{std::move(peer)} {}

Conversation::~Conversation() {
    Close();
}

void Conversation::Offer() {
    // Named after the tester's address, which no other conversation has.
    char instance[8];
    std::snprintf(instance, sizeof instance, "%04X", m_tester);
    try {
        m_service = m_ecu.App().OpenConversation(instance, m_tester, m_config.logicalAddress,
                                                 [weak = weak_from_this()] {
                                                     if (auto self = weak.lock()) {
                                                         self->Cancel();
                                                     }
                                                 });
    } catch (const std::exception& error) {
        ara::log::LogError() << "DM: conversation " << instance
                             << " cannot be offered: " << error.what();
    }
}

void Conversation::Begin() {
    m_running = true;
    ++m_requests;
    m_validated = false;
    m_cancel = nullptr;
}

bool Conversation::End(bool cancelled) {
    if (!m_running) {
        return false;
    }
    m_running = false;
    auto cancel = std::move(m_cancel);
    m_cancel = nullptr;
    if (cancelled && cancel) {
        cancel();
    }
    return std::exchange(m_validated, false);
}

void Conversation::Confirm(Ending how) {
    Bytes request{static_cast<std::uint8_t>(how)};
    const auto meta = HandlerRequest();
    request.insert(request.end(), meta.begin(), meta.end());
    Tell(m_ecu.App(), m_config.validationService, m_config.validationInstance, kConfirmMethod,
         request);
}

void Conversation::Validate(const Bytes& request, Done then) {
    if (!m_config.Validated(request.data(), request.size())) {
        then(0);
        return;
    }
    m_validated = true;
    m_ecu.App().Call(m_config.validationService, m_config.validationInstance, kValidateMethod,
                     HandlerRequest(&request),
                     Guarded([then](Conversation&, std::uint8_t code, const Bytes& payload) {
                         then(code == 0 ? 0 : FailureCode(code, payload));
                     }));
}

void Conversation::ChangeSession(std::uint8_t session, const Bytes& request, Done done) {
    Validate(request, [this, session, done](std::uint8_t refused) {
        if (refused == 0) {
            EnterSession(session);
        }
        done(refused);
    });
}

void Conversation::EnterSession(std::uint8_t session) {
    if (session != m_session || session != session::kDefault) {
        // Every session change locks security access again.
        m_unlocked = false;
        m_seedIssued = false;
    }
    m_session = session;
    if (session == session::kDefault) {
        m_ecu.Faults().ReleaseDtcSetting(this);
    }
}

void Conversation::SetDtcSetting(bool on) {
    m_ecu.Faults().SetDtcSetting(on, this);
}

std::uint8_t Conversation::AccessCode(const Access& access) const {
    if (!Listed(access.sessions, m_session)) {
        return uds::nrc::kServiceNotSupportedInSession;
    }
    if (access.security != 0 && (!m_unlocked || access.security != m_config.securityLevel)) {
        return uds::nrc::kSecurityAccessDenied;
    }
    return 0;
}

void Conversation::Restart() {
    if (m_closed) {
        return;
    }
    if (m_running) {
        m_front.Interrupt();
    }
    m_unlocked = false;
    m_seedIssued = false;
    EnterSession(session::kDefault);
}

void Conversation::Cancel() {
    if (m_closed) {
        return;
    }
    ara::log::LogInfo() << "UDS: conversation of " << m_peer << " cancelled";
    Restart();
}

void Conversation::Close() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    End(true);
    m_service.reset();
    m_ecu.Forget(this);
}

}  // namespace tdia::dm

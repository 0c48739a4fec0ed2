#include "core/security.hpp"

#include <chrono>

#include "ara/log/logging.h"
#include "core/app_calls.hpp"
#include "core/conversation.hpp"
#include "core/ecu.hpp"
#include "uds_codec.hpp"

namespace tdia::dm {

namespace {

// The methods of the application's security access service.
constexpr std::uint16_t kCompareKeyMethod = 1;
constexpr std::uint16_t kGetSeedMethod = 2;
// The verdict of a key that fits.
constexpr std::uint8_t kKeyValid = 0;
// The seed of a level that is unlocked already.
constexpr std::size_t kUnlockedSeedSize = 4;

}  // namespace

SecurityAttempts::SecurityAttempts(const Config& config, Clock& clock)
    : m_config{config}, m_delay{clock.MakeTimer()} {}

bool SecurityAttempts::Failed() {
    ++m_failures;
    if (m_failures >= m_config.securityMaxAttempts) {
        StartDelay();
        return true;
    }
    return false;
}

void SecurityAttempts::OnEcuReset() {
    if (m_delayed) {
        StartDelay();
    }
}

void SecurityAttempts::Stop() {
    m_delay->Cancel();
}

void SecurityAttempts::StartDelay() {
    m_delayed = true;
    m_delay->Start(std::chrono::milliseconds{m_config.securityDelayMs}, [this] {
        m_delayed = false;
        m_failures = 0;
    });
}

// The session and the delay are checked here too, so that every front end keeps them.
void Conversation::RequestSeed(const Bytes& parameters, DoneWith<Bytes> done) {
    if (!Listed(m_config.securitySessions, m_session)) {
        return done({}, uds::nrc::kServiceNotSupportedInSession);
    }
    if (m_ecu.Security().Delayed()) {
        return done({}, uds::nrc::kDelayNotExpired);
    }
    if (m_unlocked) {
        return done(Bytes(kUnlockedSeedSize, 0), 0);
    }
    m_ecu.App().Call(
        m_config.securityService, m_config.securityInstance, kGetSeedMethod,
        HandlerRequest(&parameters),
        Guarded([done](Conversation& self, std::uint8_t code, const Bytes& payload) {
            // The seed is one byte vector.
            const std::vector<std::uint32_t> layout{0};
            const auto seed =
                code == 0 ? uds::ReplyToUds(payload.data(), payload.size(), layout) : std::nullopt;
            if (!seed) {
                return done({}, code == 0 ? uds::nrc::kGeneralReject : FailureCode(code, payload));
            }
            self.m_seedIssued = true;
            done(*seed, 0);
        }));
}

void Conversation::SendKey(const Bytes& key, Done done) {
    if (!Listed(m_config.securitySessions, m_session)) {
        return done(uds::nrc::kServiceNotSupportedInSession);
    }
    if (m_ecu.Security().Delayed()) {
        return done(uds::nrc::kDelayNotExpired);
    }
    if (!m_seedIssued) {
        return done(uds::nrc::kRequestSequenceError);
    }
    m_seedIssued = false;
    m_ecu.App().Call(
        m_config.securityService, m_config.securityInstance, kCompareKeyMethod,
        HandlerRequest(&key),
        Guarded([done](Conversation& self, std::uint8_t code, const Bytes& payload) {
            if (code != 0 || payload.size() != 1) {
                return done(code == 0 ? uds::nrc::kGeneralReject : FailureCode(code, payload));
            }
            auto& attempts = self.m_ecu.Security();
            if (payload[0] == kKeyValid) {
                attempts.Succeeded();
                self.m_unlocked = true;
                ara::log::LogInfo()
                    << "UDS: security level " << static_cast<int>(self.m_config.securityLevel)
                    << " unlocked for " << self.m_peer;
                return done(0);
            }
            const bool last = attempts.Failed();
            ara::log::LogWarn() << "UDS: invalid key from " << self.m_peer << ", attempt "
                                << attempts.Failures();
            done(last ? uds::nrc::kExceededAttempts : uds::nrc::kInvalidKey);
        }));
}

}  // namespace tdia::dm

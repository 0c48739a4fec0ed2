// The services that change how the ECU talks to testers: sessions, tester present, ECU reset,
// communication control, DTC setting and security access.
#include "ara/log/logging.h"
#include "uds/channel.hpp"
#include "uds/services.hpp"

namespace tdia::dm::uds::handlers {

namespace {

// The session response gives P2* in units of 10 ms.
constexpr std::uint32_t kP2StarUnitMs = 10;
// CommunicationControl's communication type: normal and network management messages.
constexpr std::uint8_t kCommunicationTypes = 0x03;

}  // namespace

void SessionControl(Channel& channel, const Request& request) {
    const auto session = request.subFunction;
    channel.TheConversation().ChangeSession(
        session, channel.RequestBytes(), [&channel, session](std::uint8_t refused) {
            if (refused != 0) {
                return channel.Refuse(refused);
            }
            const auto& config = channel.TheEcu().Configuration();
            const auto p2 = config.p2Ms;
            const auto p2Star = config.p2StarMs / kP2StarUnitMs;
            channel.Finish({PositiveResponse(sid::kSessionControl), session,
                            static_cast<std::uint8_t>(p2 >> 8U), static_cast<std::uint8_t>(p2),
                            static_cast<std::uint8_t>(p2Star >> 8U),
                            static_cast<std::uint8_t>(p2Star)});
        });
}

void TesterPresent(Channel& channel, const Request& request) {
    channel.Finish({PositiveResponse(sid::kTesterPresent), request.subFunction});
}

void EcuReset(Channel& channel, const Request& request) {
    channel.TheConversation().Validate(
        channel.RequestBytes(), [&channel, type = request.subFunction](std::uint8_t refused) {
            if (refused != 0) {
                return channel.Refuse(refused);
            }
            // The answer leaves before the reset, as it would before the ECU goes down.
            auto& ecu = channel.TheEcu();
            channel.Finish({PositiveResponse(sid::kEcuReset), type});
            ecu.Reset(type);
        });
}

void CommunicationControl(Channel& channel, const Request& request) {
    if (request.data.empty() || (request.data[0] & kCommunicationTypes) == 0) {
        return channel.Refuse(nrc::kRequestOutOfRange);
    }
    channel.TheConversation().Validate(
        channel.RequestBytes(), [&channel, sub = request.subFunction](std::uint8_t refused) {
            if (refused != 0) {
                return channel.Refuse(refused);
            }
            ara::log::LogInfo() << "UDS: communication control " << static_cast<int>(sub);
            channel.Finish({PositiveResponse(sid::kCommunicationControl), sub});
        });
}

void ControlDtcSetting(Channel& channel, const Request& request) {
    channel.TheConversation().Validate(
        channel.RequestBytes(), [&channel, sub = request.subFunction](std::uint8_t refused) {
            if (refused != 0) {
                return channel.Refuse(refused);
            }
            channel.TheConversation().SetDtcSetting(sub == kDtcSettingOn);
            channel.Finish({PositiveResponse(sid::kControlDtcSetting), sub});
        });
}

void SecurityAccess(Channel& channel, const Request& request) {
    const auto level = channel.TheEcu().Configuration().securityLevel;
    if (request.subFunction == level) {
        return channel.TheConversation().RequestSeed(
            request.data, [&channel, level](const Bytes& seed, std::uint8_t refused) {
                if (refused != 0) {
                    return channel.Refuse(refused);
                }
                Bytes response{PositiveResponse(sid::kSecurityAccess), level};
                response.insert(response.end(), seed.begin(), seed.end());
                channel.Finish(response);
            });
    }
    channel.TheConversation().SendKey(request.data, [&channel, level](std::uint8_t refused) {
        if (refused != 0) {
            return channel.Refuse(refused);
        }
        channel.Finish(
            {PositiveResponse(sid::kSecurityAccess), static_cast<std::uint8_t>(level + 1)});
    });
}

}  // namespace tdia::dm::uds::handlers

// The services the UDS server serves: one handler each behind a table, with what each declares of
// the checks every service shares (uds::Refusal). Built from the configuration.
#pragma once

#include <cstdint>
#include <vector>

#include "config.hpp"
#include "uds/response_rules.hpp"
#include "uds_codec.hpp"

namespace tdia::dm::uds {

class Channel;

// Sub-functions of the services.
constexpr std::uint8_t kZeroSubFunction = 0x00;
constexpr std::uint8_t kDtcSettingOn = 0x01;
constexpr std::uint8_t kDtcSettingOff = 0x02;
// CommunicationControl: enable or disable receiving and transmitting, 0 to 3.
constexpr std::uint8_t kLastCommunicationControl = 0x03;

struct Service {
    std::uint8_t id{};
    ServiceRule rule;
    // Runs once the shared checks have passed; answers through the channel, now or later.
    void (*handle)(Channel& channel, const Request& request){};
};

// A request after the checks that come before its service's handler.
struct Screened {
    Decoded decoded;           // its form
    const Service* service{};  // the service that handles it, when nrc is 0
    std::uint8_t nrc{};        // the negative response code of the first check it fails
};

class Services {
  public:
    explicit Services(const Config& config);
    // Nothing for a service that is not served.
    const Service* Find(std::uint8_t id) const;
    // The checks before a handler, in their order: the form of the request (DecodeRequest: 0x11,
    // 0x13, ...), then the shared rules of its service (Refusal) in the session. size >= 1.
    Screened Screen(const std::uint8_t* data, std::size_t size, std::uint8_t session) const;

  private:
    std::vector<Service> m_table;
    std::size_t m_maxIdentifiers;
};

// The handlers, by the part of the ECU they serve.
namespace handlers {
void SessionControl(Channel& channel, const Request& request);
void TesterPresent(Channel& channel, const Request& request);
void EcuReset(Channel& channel, const Request& request);
void CommunicationControl(Channel& channel, const Request& request);
void ControlDtcSetting(Channel& channel, const Request& request);
void SecurityAccess(Channel& channel, const Request& request);
void ReadDataByIdentifier(Channel& channel, const Request& request);
void RoutineControl(Channel& channel, const Request& request);
void ClearDiagnosticInformation(Channel& channel, const Request& request);
void ReadDtcInformation(Channel& channel, const Request& request);
}  // namespace handlers

}  // namespace tdia::dm::uds

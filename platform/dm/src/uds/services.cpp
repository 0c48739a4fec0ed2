#include "uds/services.hpp"

#include <algorithm>

#include "core/conversation.hpp"

namespace tdia::dm::uds {

Services::Services(const Config& config) : m_maxIdentifiers{config.maxDidsPerRequest} {
    const auto level = config.securityLevel;
    std::vector<std::uint8_t> communicationControls;
    for (std::uint8_t sub = 0; sub <= kLastCommunicationControl; ++sub) {
        communicationControls.push_back(sub);
    }
    const std::vector<std::uint8_t> sessions{session::kDefault, session::kProgramming,
                                             session::kExtended};
    const std::vector<std::uint8_t> keyLevels{level, static_cast<std::uint8_t>(level + 1)};
    const std::vector<std::uint8_t> routineSteps{routine::kStart, routine::kStop,
                                                 routine::kResults};
    const std::vector<std::uint8_t> dtcSettings{kDtcSettingOn, kDtcSettingOff};
    const std::vector<std::uint8_t> zero{kZeroSubFunction};
    m_table = {
        {sid::kSessionControl, {sessions, std::nullopt}, handlers::SessionControl},
        {sid::kEcuReset, {config.ecuResetTypes, config.ecuResetSessions}, handlers::EcuReset},
        {sid::kClearDiagnosticInformation,
         {std::nullopt, std::nullopt},
         handlers::ClearDiagnosticInformation},
        {sid::kReadDtcInformation, {std::nullopt, std::nullopt}, handlers::ReadDtcInformation},
        {sid::kReadDataByIdentifier, {std::nullopt, std::nullopt}, handlers::ReadDataByIdentifier},
        {sid::kSecurityAccess, {keyLevels, config.securitySessions}, handlers::SecurityAccess},
        {sid::kCommunicationControl,
         {communicationControls, config.communicationControlSessions},
         handlers::CommunicationControl},
        {sid::kRoutineControl, {routineSteps, std::nullopt}, handlers::RoutineControl},
        {sid::kTesterPresent, {zero, std::nullopt}, handlers::TesterPresent},
        {sid::kControlDtcSetting,
         {dtcSettings, config.controlDtcSettingSessions},
         handlers::ControlDtcSetting},
    };
}

const Service* Services::Find(std::uint8_t id) const {
    const auto found = std::find_if(m_table.begin(), m_table.end(),
                                    [id](const Service& service) { return service.id == id; });
    return found == m_table.end() ? nullptr : &*found;
}

Screened Services::Screen(const std::uint8_t* data, std::size_t size, std::uint8_t session) const {
    Screened screened{DecodeRequest(data, size, m_maxIdentifiers), nullptr, 0};
    if (!screened.decoded.request) {
        screened.nrc = screened.decoded.nrc;
        return screened;
    }
    const auto& request = *screened.decoded.request;
    screened.service = Find(request.service);
    if (screened.service == nullptr) {
        screened.nrc = nrc::kServiceNotSupported;
    } else {
        screened.nrc = Refusal(screened.service->rule, request, session);
    }
    return screened;
}

}  // namespace tdia::dm::uds

#include "core/fault_memory.hpp"

#include <cstdio>
#include <exception>

#include "ara/log/logging.h"
#include "core/app_calls.hpp"

namespace tdia::dm {

namespace {

constexpr std::uint32_t kNoDtc = 0xFFFFFFFFU;
constexpr std::uint32_t kLargestDtc = 0xFFFFFF;
const char* const kMonitorService = "px::dm::dem::DiagnosticMonitor";
// The monitor's method that tells it why it is to test again.
constexpr std::uint16_t kMonitorRestart = 0;

// A monitor's DTC: its instance identifier read as a decimal number.
std::uint32_t DtcOf(const std::string& instance) {
    try {
        std::size_t used = 0;
        const auto number = std::stoul(instance, &used, 10);
        if (used == instance.size() && number <= kLargestDtc) {
            return static_cast<std::uint32_t>(number);
        }
    } catch (const std::exception&) {
    }
    return kNoDtc;
}

}  // namespace

FaultMemory::FaultMemory(const Config& config, AppLink& app) : m_config{config}, m_app{app} {
    for (const auto& monitor : m_config.monitors) {
        const auto dtc = DtcOf(monitor);
        if (dtc <= kLargestDtc) {
            m_dtcs[dtc] = dtc::kStatusAfterClear;
        }
    }
}

void FaultMemory::OnMonitorReport(const std::string& instance, std::uint8_t report) {
    const auto number = DtcOf(instance);
    if (number > kLargestDtc) {
        ara::log::LogWarn() << "DM: monitor " << instance << " has no DTC number";
        return;
    }
    if (m_dtcs.count(number) == 0) {
        m_dtcs[number] = dtc::kStatusAfterClear;
    }
    if (m_dtcSettingOffBy != nullptr) {
        ara::log::LogInfo() << "DM: DTC setting off, report of " << instance << " ignored";
        return;
    }
    auto& status = m_dtcs[number];
    if (report == dtc::kReportFailed) {
        status = static_cast<std::uint8_t>(
            (status | dtc::kTestFailed | dtc::kTestFailedThisCycle | dtc::kPending |
             dtc::kConfirmed | dtc::kFailedSinceClear) &
            ~(dtc::kNotCompletedSinceClear | dtc::kNotCompletedThisCycle));
    } else if (report == dtc::kReportPassed) {
        status =
            static_cast<std::uint8_t>(status & ~(dtc::kTestFailed | dtc::kNotCompletedSinceClear |
                                                 dtc::kNotCompletedThisCycle));
    }
    ara::log::LogInfo() << "DM: DTC " << number << " of monitor " << instance << " status "
                        << static_cast<int>(status);
    PublishStoredEntries();
}

void FaultMemory::OnMonitorSubscribed(const std::string& instance) {
    // The monitor runs its test again, so its current result is known.
    Tell(m_app, kMonitorService, instance, kMonitorRestart, {m_config.restartReason});
}

void FaultMemory::Clear(std::uint32_t group) {
    for (auto& [number, status] : m_dtcs) {
        if (group != dtc::kAllGroups && group != number) {
            continue;
        }
        status = dtc::kStatusAfterClear;
        char instance[16];
        std::snprintf(instance, sizeof instance, "%u", number);
        Tell(m_app, kMonitorService, instance, kMonitorRestart, {m_config.clearReason});
    }
    ara::log::LogInfo() << "DM: DTCs cleared, group " << group;
    PublishStoredEntries();
}

void FaultMemory::PublishStoredEntries() {
    std::uint32_t count = 0;
    for (const auto& entry : m_dtcs) {
        count += (entry.second & dtc::kConfirmed) != 0 ? 1 : 0;
    }
    if (count != m_storedEntries) {
        m_storedEntries = count;
        m_app.SetStoredEntries(count);
    }
}

void FaultMemory::SetDtcSetting(bool on, const Conversation* owner) {
    m_dtcSettingOffBy = on ? nullptr : owner;
    ara::log::LogInfo() << "DM: DTC setting " << (on ? "on" : "off");
}

void FaultMemory::ReleaseDtcSetting(const Conversation* owner) {
    if (m_dtcSettingOffBy == owner && owner != nullptr) {
        m_dtcSettingOffBy = nullptr;
        ara::log::LogInfo() << "DM: DTC setting on again, its session ended";
    }
}

void FaultMemory::OnEcuReset() {
    if (m_dtcSettingOffBy != nullptr) {
        m_dtcSettingOffBy = nullptr;
        ara::log::LogInfo() << "DM: DTC setting on again after the reset";
    }
}

}  // namespace tdia::dm

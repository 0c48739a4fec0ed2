// The fault memory: a DTC for each monitor, its status as the monitors' reports set it, clearing
// (the monitors are told, so that they test again), DTC setting switched off for a while by one
// conversation, and the count of confirmed DTCs that the application reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "app_link.hpp"
#include "config.hpp"

namespace tdia::dm {

class Conversation;

namespace dtc {
// The group of every DTC.
constexpr std::uint32_t kAllGroups = 0xFFFFFF;

// Status bits.
constexpr std::uint8_t kTestFailed = 0x01;
constexpr std::uint8_t kTestFailedThisCycle = 0x02;
constexpr std::uint8_t kPending = 0x04;
constexpr std::uint8_t kConfirmed = 0x08;
constexpr std::uint8_t kNotCompletedSinceClear = 0x10;
constexpr std::uint8_t kFailedSinceClear = 0x20;
constexpr std::uint8_t kNotCompletedThisCycle = 0x40;
constexpr std::uint8_t kStatusAfterClear = kNotCompletedSinceClear | kNotCompletedThisCycle;

// What a monitor reports.
constexpr std::uint8_t kReportPassed = 0;
constexpr std::uint8_t kReportFailed = 1;
}  // namespace dtc

class FaultMemory {
  public:
    FaultMemory(const Config& config, AppLink& app);

    // A monitor's report, and that its reports are sure to arrive from now on.
    void OnMonitorReport(const std::string& instance, std::uint8_t report);
    void OnMonitorSubscribed(const std::string& instance);

    // DTC number → status, every DTC known.
    const std::map<std::uint32_t, std::uint8_t>& Entries() const { return m_dtcs; }
    bool Has(std::uint32_t dtc) const { return m_dtcs.count(dtc) != 0; }
    // The status bits the memory supports.
    std::uint8_t AvailabilityMask() const { return m_config.availabilityMask; }

    // Clears one DTC or, with dtc::kAllGroups, every one; a DTC not known is no error.
    void Clear(std::uint32_t group);

    // Switched off by a conversation, reports leave the status as it is until it is switched on
    // again, that conversation leaves its session or goes, or the ECU is reset.
    void SetDtcSetting(bool on, const Conversation* owner);
    void ReleaseDtcSetting(const Conversation* owner);
    void OnEcuReset();

  private:
    void PublishStoredEntries();

    const Config& m_config;
    AppLink& m_app;
    std::map<std::uint32_t, std::uint8_t> m_dtcs;
    const Conversation* m_dtcSettingOffBy{nullptr};
    std::uint32_t m_storedEntries{0};
};

}  // namespace tdia::dm

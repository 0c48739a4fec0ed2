// The Diagnostic Manager's configuration: its DoIP identity and limits, UDS timing, and which
// data identifiers, routines, DTCs and extended data records exist and who answers them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tdia::dm {

// One method of a diagnostic handler in the application.
struct HandlerMethod {
    std::string service;
    std::string instance;
    std::uint16_t method{};
    std::vector<std::uint32_t> output;  // reply layout, see uds::ReplyToUds
};

struct Access {
    std::vector<std::uint8_t> sessions;  // sessions in which the item may be used
    std::uint8_t security{};             // 0: none, else the level that must be unlocked
};

struct DataIdentifier {
    HandlerMethod read;
    std::uint16_t cancel{};
    Access access;
};

struct Routine {
    std::string service;
    std::string instance;
    std::uint16_t cancel{};
    // Sub-function 1 start, 2 stop, 3 request results: the method, when the routine has it.
    std::map<std::uint8_t, HandlerMethod> methods;
    Access access;
};

struct Config {
    // DoIP
    std::uint16_t logicalAddress{0x1010};
    std::uint16_t functionalAddress{0xE400};
    std::array<std::uint8_t, 6> eid{};
    std::array<std::uint8_t, 6> gid{};
    std::uint8_t protocolVersion{2};
    std::vector<std::pair<std::uint16_t, std::uint16_t>> testers{{0x0E00, 0x0FFF}};
    std::size_t maxConnections{8};
    std::uint32_t maxPayload{4104};
    std::uint32_t initialInactivityMs{2000};
    std::uint32_t generalInactivityMs{300000};
    std::uint32_t aliveCheckMs{500};
    std::uint32_t announcements{3};
    std::uint32_t announcementIntervalMs{500};
    std::string announcementAddress{"255.255.255.255"};
    HandlerMethod vin;

    // UDS
    std::uint32_t p2Ms{50};
    std::uint32_t p2StarMs{5000};
    std::uint32_t s3Ms{5000};
    std::size_t maxDidsPerRequest{16};
    std::string securityService;
    std::string securityInstance;
    std::uint8_t securityLevel{3};
    std::vector<std::uint8_t> securitySessions{2, 3};
    std::uint32_t securityMaxAttempts{3};
    std::uint32_t securityDelayMs{10000};
    std::string validationService;
    std::string validationInstance;
    std::vector<std::vector<std::uint8_t>> validatedRequests;  // request prefixes
    std::vector<std::uint8_t> communicationControlSessions{2, 3};
    std::vector<std::uint8_t> controlDtcSettingSessions{2, 3};
    std::vector<std::uint8_t> ecuResetSessions{1, 2, 3};
    std::vector<std::uint8_t> ecuResetTypes{1, 2, 3};  // hard, key off and on, soft

    std::map<std::uint16_t, DataIdentifier> dataIdentifiers;
    std::map<std::uint16_t, Routine> routines;

    // DTCs: one per monitor instance; the DTC number is the instance identifier read as a number.
    std::vector<std::string> monitors;
    std::uint8_t availabilityMask{0x7F};
    std::uint8_t clearReason{0};
    std::uint8_t restartReason{1};
    std::map<std::uint8_t, std::vector<HandlerMethod>> extendedDataRecords;

    bool Validated(const std::uint8_t* request, std::size_t size) const;
    bool TesterKnown(std::uint16_t address) const;
};

// Whether a list of the configuration (sessions, sub-functions) holds the value.
inline bool Listed(const std::vector<std::uint8_t>& values, std::uint8_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Reads the configuration file; throws std::runtime_error naming what is wrong.
Config LoadConfig(const std::string& path);
Config ParseConfig(const std::string& text);

}  // namespace tdia::dm

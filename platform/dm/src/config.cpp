#include "config.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace tdia::dm {

namespace {

using nlohmann::json;

std::uint64_t Number(const json& value, const std::string& what) {
    // A number written in the file is unsigned; one of the defaults here may be signed.
    if (value.is_number_unsigned() ||
        (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        return value.get<std::uint64_t>();
    }
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        std::size_t used = 0;
        try {
            const auto number = std::stoull(text, &used, 0);
            if (used == text.size()) {
                return number;
            }
        } catch (const std::exception&) {
        }
    }
    throw std::runtime_error(what + ": not a number: " + value.dump());
}

template <class T>
T Bounded(const json& value, const std::string& what) {
    const auto number = Number(value, what);
    if (number > std::numeric_limits<T>::max()) {
        throw std::runtime_error(what + ": too large: " + value.dump());
    }
    return static_cast<T>(number);
}

template <class T>
void Optional(const json& object, const char* key, T& target) {
    if (object.contains(key)) {
        target = Bounded<T>(object.at(key), key);
    }
}

std::vector<std::uint8_t> HexBytes(const std::string& text, const std::string& what) {
    std::vector<std::uint8_t> out;
    std::istringstream in{text};
    std::string token;
    while (in >> token) {
        if (token.size() > 2 || token.empty() ||
            !std::all_of(token.begin(), token.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            })) {
            throw std::runtime_error(what + ": not hexadecimal bytes: " + text);
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> FixedBytes(const json& value, const std::string& what) {
    const auto bytes = HexBytes(value.get<std::string>(), what);
    if (bytes.size() != N) {
        throw std::runtime_error(what + ": needs " + std::to_string(N) + " bytes");
    }
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

std::vector<std::uint8_t> Sessions(const json& value, const std::string& what) {
    std::vector<std::uint8_t> out;
    for (const auto& session : value) {
        out.push_back(Bounded<std::uint8_t>(session, what));
    }
    return out;
}

Access ReadAccess(const json& item, const std::string& what) {
    Access access;
    access.sessions = Sessions(item.value("sessions", json::array({1, 2, 3})), what);
    access.security = Bounded<std::uint8_t>(item.value("security", json(0)), what);
    return access;
}

std::vector<std::uint32_t> Layout(const json& value, const std::string& what) {
    std::vector<std::uint32_t> out;
    for (const auto& member : value) {
        out.push_back(Bounded<std::uint32_t>(member, what));
    }
    return out;
}

HandlerMethod Method(const json& item, const char* key, const char* outputKey,
                     const std::string& what) {
    return HandlerMethod{item.at("service").get<std::string>(),
                         item.at("instance").get<std::string>(),
                         Bounded<std::uint16_t>(item.at(key), what),
                         Layout(item.value(outputKey, json::array()), what)};
}

}  // namespace

bool Config::Validated(const std::uint8_t* request, std::size_t size) const {
    return std::any_of(validatedRequests.begin(), validatedRequests.end(), [&](const auto& prefix) {
        return size >= prefix.size() && std::equal(prefix.begin(), prefix.end(), request);
    });
}

bool Config::TesterKnown(std::uint16_t address) const {
    return std::any_of(testers.begin(), testers.end(), [&](const auto& range) {
        return address >= range.first && address <= range.second;
    });
}

Config ParseConfig(const std::string& text) {
    Config config;
    json root;
    try {
        root = json::parse(text);
        if (root.contains("doip")) {
            const auto& doip = root.at("doip");
            Optional(doip, "logical_address", config.logicalAddress);
            Optional(doip, "functional_address", config.functionalAddress);
            if (doip.contains("eid")) {
                config.eid = FixedBytes<6>(doip.at("eid"), "eid");
            }
            if (doip.contains("gid")) {
                config.gid = FixedBytes<6>(doip.at("gid"), "gid");
            }
            Optional(doip, "protocol_version", config.protocolVersion);
            if (doip.contains("testers")) {
                config.testers.clear();
                for (const auto& range : doip.at("testers")) {
                    config.testers.emplace_back(
                        Bounded<std::uint16_t>(range.at("first"), "testers"),
                        Bounded<std::uint16_t>(range.at("last"), "testers"));
                }
            }
            Optional(doip, "max_connections", config.maxConnections);
            Optional(doip, "max_payload", config.maxPayload);
            Optional(doip, "initial_inactivity_ms", config.initialInactivityMs);
            Optional(doip, "general_inactivity_ms", config.generalInactivityMs);
            Optional(doip, "alive_check_ms", config.aliveCheckMs);
            Optional(doip, "announcements", config.announcements);
            Optional(doip, "announcement_interval_ms", config.announcementIntervalMs);
            config.announcementAddress =
                doip.value("announcement_address", config.announcementAddress);
        }
        if (root.contains("vin")) {
            config.vin = Method(root.at("vin"), "read", "output", "vin");
        }
        if (root.contains("uds")) {
            const auto& uds = root.at("uds");
            Optional(uds, "p2_ms", config.p2Ms);
            Optional(uds, "p2_star_ms", config.p2StarMs);
            Optional(uds, "s3_ms", config.s3Ms);
            Optional(uds, "max_dids_per_request", config.maxDidsPerRequest);
            if (uds.contains("security_access")) {
                const auto& security = uds.at("security_access");
                config.securityService = security.at("service").get<std::string>();
                config.securityInstance = security.at("instance").get<std::string>();
                Optional(security, "level", config.securityLevel);
                Optional(security, "max_attempts", config.securityMaxAttempts);
                Optional(security, "delay_ms", config.securityDelayMs);
                if (security.contains("sessions")) {
                    config.securitySessions = Sessions(security.at("sessions"), "security_access");
                }
            }
            if (uds.contains("service_validation")) {
                const auto& validation = uds.at("service_validation");
                config.validationService = validation.at("service").get<std::string>();
                config.validationInstance = validation.at("instance").get<std::string>();
                for (const auto& request : validation.value("requests", json::array())) {
                    config.validatedRequests.push_back(
                        HexBytes(request.get<std::string>(), "service_validation"));
                }
            }
            if (uds.contains("communication_control_sessions")) {
                config.communicationControlSessions =
                    Sessions(uds.at("communication_control_sessions"), "sessions");
            }
            if (uds.contains("control_dtc_setting_sessions")) {
                config.controlDtcSettingSessions =
                    Sessions(uds.at("control_dtc_setting_sessions"), "sessions");
            }
            if (uds.contains("ecu_reset_sessions")) {
                config.ecuResetSessions = Sessions(uds.at("ecu_reset_sessions"), "sessions");
            }
            if (uds.contains("ecu_reset_types")) {
                // Hard, key off and on, soft: the types whose answer is the type alone.
                config.ecuResetTypes = Sessions(uds.at("ecu_reset_types"), "ecu_reset_types");
                for (const auto type : config.ecuResetTypes) {
                    if (type < 1 || type > 3) {
                        throw std::runtime_error("ecu_reset_types: only 1, 2 and 3");
                    }
                }
            }
        }
        for (const auto& item : root.value("data_identifiers", json::array())) {
            const auto did = Bounded<std::uint16_t>(item.at("did"), "did");
            const std::string what = "data identifier " + item.at("did").dump();
            config.dataIdentifiers[did] = DataIdentifier{
                Method(item, "read", "output", what),
                Bounded<std::uint16_t>(item.at("cancel"), what), ReadAccess(item, what)};
        }
        for (const auto& item : root.value("routines", json::array())) {
            const auto rid = Bounded<std::uint16_t>(item.at("rid"), "rid");
            const std::string what = "routine " + item.at("rid").dump();
            Routine routine;
            routine.service = item.at("service").get<std::string>();
            routine.instance = item.at("instance").get<std::string>();
            routine.cancel = Bounded<std::uint16_t>(item.at("cancel"), what);
            routine.access = ReadAccess(item, what);
            const std::pair<std::uint8_t, const char*> kinds[] = {
                {1, "start"}, {2, "stop"}, {3, "results"}};
            for (const auto& [subFunction, key] : kinds) {
                if (item.contains(key)) {
                    routine.methods[subFunction] =
                        Method(item, key, (std::string{key} + "_output").c_str(), what);
                }
            }
            config.routines[rid] = std::move(routine);
        }
        if (root.contains("dtc")) {
            const auto& dtc = root.at("dtc");
            for (const auto& monitor : dtc.value("monitors", json::array())) {
                const auto instance = monitor.get<std::string>();
                if (Number(json(instance), "monitor") > 0xFFFFFF) {
                    throw std::runtime_error("monitor " + instance + ": not a 3-byte DTC");
                }
                config.monitors.push_back(instance);
            }
            Optional(dtc, "availability_mask", config.availabilityMask);
            Optional(dtc, "clear_reason", config.clearReason);
            Optional(dtc, "restart_reason", config.restartReason);
            for (const auto& record : dtc.value("extended_data_records", json::array())) {
                auto& elements =
                    config
                        .extendedDataRecords[Bounded<std::uint8_t>(record.at("number"), "record")];
                for (const auto& element : record.value("elements", json::array())) {
                    elements.push_back(Method(element, "read", "output", "record element"));
                }
            }
        }
    } catch (const json::exception& error) {
        throw std::runtime_error(std::string{"configuration: "} + error.what());
    }
    if (config.maxPayload < 16 || config.maxConnections == 0) {
        throw std::runtime_error("configuration: max_payload below 16 or no connection allowed");
    }
    return config;
}

Config LoadConfig(const std::string& path) {
    std::ifstream in{path};
    if (!in) {
        throw std::runtime_error("cannot read the configuration " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return ParseConfig(text.str());
}

}  // namespace tdia::dm

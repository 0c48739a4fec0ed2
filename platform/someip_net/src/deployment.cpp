/*
 * Reads the JSON deployment file into a Deployment and answers lookups on it. Helpers in the
 * anonymous namespace each check one value and throw Fault with a short text. ParseDeployment
 * catches the Fault and rethrows DeploymentError prefixed by the section or the services entry,
 * and LoadDeployment puts the file path in front. ParseService checks one services entry and fills
 * defaults for what it leaves out. ParseDeployment checks what spans entries: repeated interface
 * and instance pairs, repeated network identifiers, and a unicast address for any entry on the
 * network.
 */
#include "px/com/network/deployment.h"

#include <arpa/inet.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace px::com::network {

namespace {

using nlohmann::json;

// The fault of one entry; the caller adds which entry.
struct Fault {
    // One line without the entry's name, which the catching code adds.
    std::string text;
};

// Thrown rather than returned, so the nested checks of an entry stop at the first fault without
// each caller testing a result.
[[noreturn]] void Fail(const std::string& text) {
    throw Fault{text};
}

// A text of the file in a fault's line: quoted, with line breaks and other control characters
// escaped as JSON writes them, so that the fault stays one line.
std::string Quoted(const std::string& text) {
    // Indent -1 keeps the dump on one line, ensure_ascii false keeps non-ASCII text, and the
    // replace handler substitutes invalid UTF-8 instead of throwing while a fault is being built.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string Escaped(const std::string& text) {
    const std::string quoted = Quoted(text);
    // Drops the surrounding quotes; the dump of a string always has them, so its size is at least
    // 2.
    return quoted.substr(1, quoted.size() - 2);
}

// A number written as a JSON integer or as a string "0x1234" or "4660".
std::uint32_t Number(const json& value, const char* key, std::uint32_t low, std::uint32_t high) {
    // Negative and fractional JSON numbers fail is_number_unsigned and so take the error branch.
    std::uint64_t number = 0;
    bool ok = false;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
        ok = true;
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // "0x" needs at least one more character to count as hex; "0x" alone is then checked as
        // decimal and fails on 'x'.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        // At most eight digits keeps stoull far from overflow: up to 0xFFFFFFFF in hex, 99999999
        // in decimal. A decimal string of nine or more digits is refused even when in range, while
        // the same JSON integer is accepted; e.g. "0x1F" gives 31.
        ok = !digits.empty() && digits.size() <= 8;
        for (const char c : digits) {
            const bool digit = c >= '0' && c <= '9';
            const bool hexDigit = hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
            ok = ok && (digit || hexDigit);
        }
        if (ok) {
            number = std::stoull(digits, nullptr, hex ? 16 : 10);
        }
    }
    // The range is inclusive at both ends; the message prints both bounds in hex, whichever form
    // was written.
    if (!ok || number < low || number > high) {
        std::ostringstream text;
        text << key << ": must be a number from 0x" << std::hex << std::uppercase << low << " to 0x"
             << high;
        Fail(text.str());
    }
    return static_cast<std::uint32_t>(number);
}

const std::string& Text(const json& value, const char* key) {
    // The returned reference points into the json value, so it lives as long as that document.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        Fail(std::string{key} + ": must be a non-empty string");
    }
    return value.get_ref<const std::string&>();
}

bool Flag(const json& value, const char* key) {
    if (!value.is_boolean()) {
        Fail(std::string{key} + ": must be true or false");
    }
    return value.get<bool>();
}

std::string Address(const json& value, const char* key) {
    const std::string& text = Text(value, key);
    unsigned char buffer[16];
    // The text form of either address family passes; the buffer is sized for the 16 bytes of IPv6.
    // The text is kept as written, not normalised.
    if (inet_pton(AF_INET, text.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, text.c_str(), buffer) != 1) {
        Fail(std::string{key} + ": " + Quoted(text) + " is not an IPv4 or IPv6 address");
    }
    return text;
}

// Refuses members the entry does not know, so that a misspelt key is not silently ignored.
void OnlyKeys(const json& object, std::initializer_list<const char*> known) {
    // Compares every member against every known key; the first unknown member fails the whole
    // entry.
    for (const auto& member : object.items()) {
        bool found = false;
        for (const char* key : known) {
            found = found || member.key() == key;
        }
        if (!found) {
            Fail("unknown key " + Quoted(member.key()));
        }
    }
}

void RequireObject(const json& value, const char* what) {
    if (!value.is_object()) {
        Fail(std::string{what} + ": must be an object");
    }
}

// A key of "methods" or "events": the identifier in the interface description.
std::uint16_t LocalId(const std::string& key, const char* what) {
    // Object keys are strings, so the key is wrapped in a json string and takes the string branch
    // of Number: "16" and "0x10" name the same identifier.
    return static_cast<std::uint16_t>(Number(json(key), what, 0, 0x7FFF));
}

ServiceDeployment ParseService(const json& entry) {
    // Checks one entry in order and fails at the first bad value; fields not given keep the
    // ServiceDeployment defaults or the defaults set below.
    RequireObject(entry, "entry");
    OnlyKeys(entry, {"interface", "instance", "binding", "service_id", "instance_id",
                     "major_version", "minor_version", "protocol", "address", "port", "methods",
                     "events", "call_timeout_ms"});
    ServiceDeployment service;
    if (!entry.contains("interface")) {
        Fail("interface: missing");
    }
    service.interface = Text(entry["interface"], "interface");
    if (!entry.contains("instance")) {
        Fail("instance: missing");
    }
    service.instance = Text(entry["instance"], "instance");
    // "*" stands for any instance, which one deployment entry cannot describe.
    if (service.instance == "*") {
        Fail("instance: must name one instance, not \"*\"");
    }
    if (!entry.contains("binding")) {
        Fail("binding: missing (\"local\" or \"someip\")");
    }
    const std::string& binding = Text(entry["binding"], "binding");
    if (binding == "local") {
        // A local entry may carry only these three keys, so network settings on it are refused
        // instead of ignored.
        OnlyKeys(entry, {"interface", "instance", "binding"});
        return service;
    }
    if (binding != "someip") {
        Fail("binding: " + Quoted(binding) + " is neither \"local\" nor \"someip\"");
    }
    service.someip = true;
    // Without service_id the identifier is hashed from the interface name, so two interfaces with
    // the same instance number may end up sharing one and be refused by ParseDeployment.
    service.serviceId =
        entry.contains("service_id")
            ? static_cast<std::uint16_t>(Number(entry["service_id"], "service_id", 0x0001, 0xFFFD))
            : DefaultServiceId(service.interface);
    if (entry.contains("instance_id")) {
        service.instanceId =
            static_cast<std::uint16_t>(Number(entry["instance_id"], "instance_id", 1, 0xFFFE));
    } else {
        // Without instance_id the instance name itself must be a number, decimal or "0x" hex;
        // Number's fault is replaced by one naming both keys.
        try {
            service.instanceId = static_cast<std::uint16_t>(
                Number(json(service.instance), "instance_id", 1, 0xFFFE));
        } catch (const Fault&) {
            Fail("instance_id: missing, and the instance " + Quoted(service.instance) +
                 " is not a number from 1 to 65534");
        }
    }
    if (entry.contains("major_version")) {
        service.majorVersion =
            static_cast<std::uint8_t>(Number(entry["major_version"], "major_version", 0, 0xFE));
    }
    if (entry.contains("minor_version")) {
        service.minorVersion = Number(entry["minor_version"], "minor_version", 0, 0xFFFFFFFE);
    }
    if (entry.contains("protocol")) {
        const std::string& protocol = Text(entry["protocol"], "protocol");
        if (protocol != "udp" && protocol != "tcp") {
            Fail("protocol: " + Quoted(protocol) + " is neither \"udp\" nor \"tcp\"");
        }
        service.protocol = protocol == "tcp" ? Protocol::kTcp : Protocol::kUdp;
    }
    // Set only once the protocol is known, so the default follows it: 5000 ms for UDP, 0 (no
    // bound) for TCP; an explicit value below overrides either.
    service.callTimeoutMs = service.protocol == Protocol::kUdp ? 5000U : 0U;
    if (entry.contains("call_timeout_ms")) {
        service.callTimeoutMs = Number(entry["call_timeout_ms"], "call_timeout_ms", 0, 3600000);
    }
    if (entry.contains("address")) {
        service.address = Address(entry["address"], "address");
    }
    if (!entry.contains("port")) {
        Fail("port: missing");
    }
    service.port = static_cast<std::uint16_t>(Number(entry["port"], "port", 1, 0xFFFF));
    if (entry.contains("methods")) {
        RequireObject(entry["methods"], "methods");
        // Network identifiers already given: two local methods may not be sent under one
        // identifier.
        std::set<std::uint16_t> used;
        for (const auto& method : entry["methods"].items()) {
            const auto local = LocalId(method.key(), "methods: key");
            const auto id = static_cast<std::uint16_t>(
                Number(method.value(), ("methods: " + method.key()).c_str(), 0, 0x7FFF));
            if (!used.insert(id).second) {
                Fail("methods: two methods share the identifier " + std::to_string(id));
            }
            // "16" and "0x10" name the same local method, and the later one in the object replaces
            // the earlier.
            service.methods[local] = id;
        }
    }
    if (entry.contains("events")) {
        RequireObject(entry["events"], "events");
        for (const auto& event : entry["events"].items()) {
            const auto local = LocalId(event.key(), "events: key");
            const std::string where = "events: " + event.key();
            RequireObject(event.value(), where.c_str());
            OnlyKeys(event.value(), {"event_id", "eventgroup_id", "field"});
            // Starts from the derived default so a partial entry keeps the rest; e.g. local 3 with
            // only "field": false becomes event 0x8003 in eventgroup 4.
            EventDeployment deployed = service.NetworkEvent(local);
            if (event.value().contains("event_id")) {
                deployed.eventId = static_cast<std::uint16_t>(Number(
                    event.value()["event_id"], (where + ": event_id").c_str(), 0x8000, 0xFFFE));
            }
            if (event.value().contains("eventgroup_id")) {
                deployed.eventgroupId = static_cast<std::uint16_t>(
                    Number(event.value()["eventgroup_id"], (where + ": eventgroup_id").c_str(), 1,
                           0xFFFE));
            }
            if (event.value().contains("field")) {
                deployed.field = Flag(event.value()["field"], (where + ": field").c_str());
            }
            service.events[local] = deployed;
        }
        // Checked after all events because a derived default may collide with an explicit one;
        // e.g. local 1 defaults to 0x8001, which local 2 may also name as its event_id.
        std::set<std::uint16_t> ids;
        for (const auto& event : service.events) {
            if (!ids.insert(event.second.eventId).second) {
                Fail("events: two events share the identifier " +
                     std::to_string(event.second.eventId));
            }
        }
    }
    return service;
}

std::string Describe(std::size_t index, const json& entry) {
    std::string text = "services[" + std::to_string(index) + "]";
    // Describe runs while a fault is reported, so it tolerates malformed entries: without a string
    // interface the label is the index alone.
    if (entry.is_object() && entry.contains("interface") && entry["interface"].is_string()) {
        // The interface is escaped but left unquoted, while the instance keeps its quotes.
        text += " (" + Escaped(entry["interface"].get<std::string>());
        if (entry.contains("instance") && entry["instance"].is_string()) {
            text += " instance " + Quoted(entry["instance"].get<std::string>());
        }
        text += ")";
    }
    return text;
}

}  // namespace

std::uint16_t ServiceDeployment::NetworkMethod(std::uint16_t local) const {
    const auto found = methods.find(local);
    // An unlisted method keeps its identifier on the network.
    return found == methods.end() ? local : found->second;
}

std::optional<std::uint16_t> ServiceDeployment::LocalMethod(std::uint16_t network) const {
    // A listed network identifier maps back to its local key; ParseService refuses two methods
    // with one network identifier.
    for (const auto& method : methods) {
        if (method.second == network) {
            return method.first;
        }
    }
    // An unlisted identifier maps to itself only below 0x8000, and only if that local method is
    // not remapped elsewhere; e.g. with methods {5: 9}, 9 gives 5, 5 gives nothing and 7 gives 7.
    if (network >= 0x8000 || methods.count(network) != 0) {
        return std::nullopt;
    }
    return network;
}

EventDeployment ServiceDeployment::NetworkEvent(std::uint16_t local) const {
    const auto found = events.find(local);
    if (found != events.end()) {
        return found->second;
    }
    // The default derived from the local identifier: local 3 becomes event 0x8003 in eventgroup 4,
    // sent as a field.
    return EventDeployment{static_cast<std::uint16_t>(0x8000U | local),
                           static_cast<std::uint16_t>(local + 1U), true};
}

std::optional<std::uint16_t> ServiceDeployment::LocalEvent(std::uint16_t network) const {
    for (const auto& event : events) {
        if (event.second.eventId == network) {
            return event.first;
        }
    }
    // The inverse of the default: the low 15 bits of an identifier at or above 0x8000 give the
    // local event, unless that event is listed with its own identifiers. With events {3: event
    // 0x9000}, 0x9000 gives 3, 0x8003 gives nothing and 0x8004 gives 4.
    const std::uint32_t local = network & 0x7FFFU;
    if (network < 0x8000 || events.count(static_cast<std::uint16_t>(local)) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(local);
}

const ServiceDeployment* Deployment::Find(std::string_view interface,
                                          std::string_view instance) const {
    // The first entry with that interface and instance decides; a local entry answers null, the
    // same as no entry.
    for (const auto& service : services) {
        if (service.interface == interface && service.instance == instance) {
            return service.someip ? &service : nullptr;
        }
    }
    return nullptr;
}

bool Deployment::AnyOnNetwork() const {
    for (const auto& service : services) {
        if (service.someip) {
            return true;
        }
    }
    return false;
}

std::uint8_t Deployment::DiagnosisAddress() const {
    if (diagnosisAddress != 0) {
        return diagnosisAddress;
    }
    unsigned char bytes[16]{};
    std::uint8_t last = 0;
    // Only a unicast address that parses as IPv4 or IPv6 gives a last byte; an empty or unparsable
    // one leaves 0, which becomes 1 below.
    if (inet_pton(AF_INET, unicast.c_str(), bytes) == 1) {
        last = bytes[3];
    } else if (inet_pton(AF_INET6, unicast.c_str(), bytes) == 1) {
        last = bytes[15];
    }
    return last == 0 ? 1 : last;
}

std::uint16_t DefaultServiceId(std::string_view interface) {
    // FNV-1a over the name, folded to 16 bits, kept out of the reserved identifiers.
    std::uint32_t hash = 2166136261U;
    for (const char c : interface) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619U;
    }
    // Folds the 32-bit hash by XOR of its two halves, so both halves bear on the result.
    auto id = static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFFU));
    // 0x0000, 0xFFFE and 0xFFFF all become 0x0001, which keeps the result in the range Number
    // allows for an explicit service_id.
    if (id == 0x0000 || id >= 0xFFFE) {
        id = 0x0001;
    }
    return id;
}

Deployment ParseDeployment(std::string_view text) {
    json document;
    try {
        // The last two arguments keep exceptions on and refuse comments in the file.
        document = json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const json::exception& error) {
        // Also a number too large for any JSON number type.
        throw DeploymentError(std::string{"not JSON: "} + error.what());
    }
    Deployment deployment;
    // Names the section for faults outside the services entries; the keys of service_discovery are
    // reported with that section as prefix.
    std::string where = "top level";
    try {
        RequireObject(document, "the file");
        OnlyKeys(document,
                 {"unicast", "netmask", "diagnosis_address", "service_discovery", "application",
                  "routing_manager", "local_network", "stack_log", "max_tcp_message", "services"});
        if (document.contains("unicast")) {
            deployment.unicast = Address(document["unicast"], "unicast");
        }
        if (document.contains("netmask")) {
            deployment.netmask = Address(document["netmask"], "netmask");
        }
        if (document.contains("diagnosis_address")) {
            deployment.diagnosisAddress = static_cast<std::uint8_t>(
                Number(document["diagnosis_address"], "diagnosis_address", 1, 0xFF));
        }
        if (document.contains("service_discovery")) {
            where = "service_discovery";
            const auto& sd = document["service_discovery"];
            RequireObject(sd, "service_discovery");
            OnlyKeys(sd, {"multicast", "port", "ttl"});
            if (sd.contains("multicast")) {
                deployment.sdMulticast = Address(sd["multicast"], "multicast");
            }
            if (sd.contains("port")) {
                deployment.sdPort =
                    static_cast<std::uint16_t>(Number(sd["port"], "port", 1, 0xFFFF));
            }
            if (sd.contains("ttl")) {
                deployment.sdTtl = Number(sd["ttl"], "ttl", 1, 0xFFFFFF);
            }
        }
        where = "top level";
        if (document.contains("application")) {
            deployment.application = Text(document["application"], "application");
        }
        if (document.contains("routing_manager")) {
            deployment.routingManager = Text(document["routing_manager"], "routing_manager");
        }
        if (document.contains("local_network")) {
            deployment.localNetwork = Text(document["local_network"], "local_network");
            for (const char c : deployment.localNetwork) {
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
                    Fail("local_network: only letters, digits, '-' and '_'");
                }
            }
        }
        if (document.contains("stack_log")) {
            deployment.stackLog = Text(document["stack_log"], "stack_log");
            static const std::set<std::string> levels{"fatal", "error", "warning",
                                                      "info",  "debug", "verbose"};
            if (levels.count(deployment.stackLog) == 0) {
                Fail("stack_log: " + Quoted(deployment.stackLog) +
                     " is not fatal, error, warning, info, debug or verbose");
            }
        }
        if (document.contains("max_tcp_message")) {
            deployment.maxTcpMessage =
                Number(document["max_tcp_message"], "max_tcp_message", 256, 1U << 20U);
        }
        // Checked inside this block so that a services value which is not an array reports with
        // the top level prefix.
        if (document.contains("services") && !document["services"].is_array()) {
            Fail("services: must be an array");
        }
    } catch (const Fault& fault) {
        throw DeploymentError(where + ": " + fault.text);
    }
    if (!document.contains("services")) {
        return deployment;
    }
    // Every entry, local or network, joins names; only network entries join ids, keyed by service
    // and instance identifier.
    std::set<std::pair<std::string, std::string>> names;
    std::set<std::pair<std::uint16_t, std::uint16_t>> ids;
    const auto& entries = document["services"];
    for (std::size_t index = 0; index < entries.size(); ++index) {
        try {
            auto service = ParseService(entries[index]);
            if (!names.emplace(service.interface, service.instance).second) {
                Fail("the interface and instance are listed before");
            }
            if (service.someip) {
                // unicast was read before any entry, so its place in the file does not matter.
                if (deployment.unicast.empty()) {
                    Fail("on the network, but the file names no \"unicast\" address");
                }
                if (!ids.emplace(service.serviceId, service.instanceId).second) {
                    std::ostringstream fault;
                    fault << "service_id 0x" << std::hex << std::uppercase << service.serviceId
                          << " instance_id 0x" << service.instanceId << " is used by another entry";
                    Fail(fault.str());
                }
            }
            deployment.services.push_back(std::move(service));
        } catch (const Fault& fault) {
            // Describe labels the entry from the raw JSON, since a parsed entry does not exist
            // after a fault.
            throw DeploymentError(Describe(index, entries[index]) + ": " + fault.text);
        }
    }
    return deployment;
}

Deployment LoadDeployment(const std::string& path) {
    // Read in binary mode so the bytes reach the JSON parser unchanged.
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        throw DeploymentError("deployment file " + path + ": cannot be read");
    }
    std::ostringstream text;
    text << file.rdbuf();
    try {
        return ParseDeployment(text.str());
    } catch (const DeploymentError& error) {
        // The path goes in front of the parser's text, which already names the section or entry.
        throw DeploymentError("deployment file " + path + ": " + error.what());
    }
}

}  // namespace px::com::network

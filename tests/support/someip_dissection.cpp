#include "support/someip_dissection.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "support/process.hpp"

namespace tdia::test {

namespace {

// Keeps the order of the options, which the entries refer to by position.
using Json = nlohmann::ordered_json;

// tshark writes one occurrence of a field as a value and several as an array.
void Each(const Json& value, const std::function<void(const Json&)>& visit) {
    if (value.is_array()) {
        for (const auto& element : value) {
            visit(element);
        }
    } else if (!value.is_null()) {
        visit(value);
    }
}

// The first value of the field anywhere below the object; null when there is none.
const Json* Find(const Json& object, const std::string& field) {
    if (!object.is_object() && !object.is_array()) {
        return nullptr;
    }
    if (object.is_object()) {
        const auto found = object.find(field);
        if (found != object.end()) {
            return &*found;
        }
    }
    for (const auto& child : object) {
        if (const auto* found = Find(child, field)) {
            return found;
        }
    }
    return nullptr;
}

// A number as tshark writes it: "0x1d15", "30505", "2".
std::uint32_t Number(const Json& object, const std::string& field) {
    const auto* value = Find(object, field);
    if (value == nullptr) {
        return 0;
    }
    const Json& first = value->is_array() ? value->front() : *value;
    return static_cast<std::uint32_t>(std::stoul(first.get<std::string>(), nullptr, 0));
}

std::string Text(const Json& object, const std::string& field) {
    const auto* value = Find(object, field);
    if (value == nullptr) {
        return "";
    }
    return (value->is_array() ? value->front() : *value).get<std::string>();
}

// "00:1a:ff" as bytes.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at + 1 < text.size(); at += 3) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

// Every object below the value that holds the field, in document order.
void Collect(const Json& value, const std::string& field, std::vector<const Json*>& found) {
    if (value.is_object() && value.contains(field)) {
        found.push_back(&value);
        return;
    }
    if (value.is_object() || value.is_array()) {
        for (const auto& child : value) {
            Collect(child, field, found);
        }
    }
}

bool HasExpertNote(const Json& value) {
    if (value.is_object()) {
        for (const auto& member : value.items()) {
            if (member.key() == "_ws.expert" || member.key() == "_ws.malformed" ||
                HasExpertNote(member.value())) {
                return true;
            }
        }
    } else if (value.is_array()) {
        for (const auto& child : value) {
            if (HasExpertNote(child)) {
                return true;
            }
        }
    }
    return false;
}

std::vector<SdEntry> Entries(const Json& sd) {
    std::vector<const Json*> optionObjects;
    if (sd.contains("someipsd.options")) {
        Collect(sd["someipsd.options"], "someipsd.option.type", optionObjects);
    }
    std::vector<SdOption> options;
    for (const auto* option : optionObjects) {
        SdOption parsed;
        parsed.address = Text(*option, "someipsd.option.ipv4address");
        if (parsed.address.empty()) {
            parsed.address = Text(*option, "someipsd.option.ipv6address");
        }
        parsed.protocol = static_cast<std::uint8_t>(Number(*option, "someipsd.option.proto"));
        parsed.port = static_cast<std::uint16_t>(Number(*option, "someipsd.option.port"));
        options.push_back(parsed);
    }
    std::vector<const Json*> entryObjects;
    if (sd.contains("someipsd.entries")) {
        Collect(sd["someipsd.entries"], "someipsd.entry.type", entryObjects);
    }
    std::vector<SdEntry> entries;
    for (const auto* entry : entryObjects) {
        SdEntry parsed;
        parsed.type = static_cast<std::uint8_t>(Number(*entry, "someipsd.entry.type"));
        parsed.service = static_cast<std::uint16_t>(Number(*entry, "someipsd.entry.serviceid"));
        parsed.instance = static_cast<std::uint16_t>(Number(*entry, "someipsd.entry.instanceid"));
        parsed.majorVersion = static_cast<std::uint8_t>(Number(*entry, "someipsd.entry.majorver"));
        parsed.ttl = Number(*entry, "someipsd.entry.ttl");
        parsed.minorVersion = Number(*entry, "someipsd.entry.minorver");
        parsed.eventgroup =
            static_cast<std::uint16_t>(Number(*entry, "someipsd.entry.eventgroupid"));
        // Two runs of options: from index1, numopt1 of them, and from index2, numopt2.
        for (const auto& [index, count] : {std::pair{Number(*entry, "someipsd.entry.index1"),
                                                     Number(*entry, "someipsd.entry.numopt1")},
                                           std::pair{Number(*entry, "someipsd.entry.index2"),
                                                     Number(*entry, "someipsd.entry.numopt2")}}) {
            for (std::uint32_t at = index; at < index + count && at < options.size(); ++at) {
                parsed.options.push_back(options[at]);
            }
        }
        entries.push_back(parsed);
    }
    return entries;
}

// The source and destination addresses of the frame's network layer, IPv4 or IPv6.
std::pair<std::string, std::string> Addresses(const Json& layers) {
    for (const std::string ip : {"ip", "ipv6"}) {
        if (layers.contains(ip)) {
            return {Text(layers[ip], ip + ".src"), Text(layers[ip], ip + ".dst")};
        }
    }
    return {};
}

bool OnPort(const Json& layers, const std::string& transport,
            const std::vector<DecodedPort>& ports) {
    if (!layers.contains(transport)) {
        return false;
    }
    const auto source = Number(layers[transport], transport + ".srcport");
    const auto destination = Number(layers[transport], transport + ".dstport");
    for (const auto& port : ports) {
        if (port.transport == transport && (port.port == source || port.port == destination)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Dissection Dissect(const std::string& pcapPath, const std::vector<DecodedPort>& ports) {
    std::vector<std::string> arguments{"tshark", "-r",   pcapPath,
                                       "-T",     "json", "--no-duplicate-keys"};
    for (const auto& port : ports) {
        arguments.push_back("-d");
        arguments.push_back(port.transport + ".port==" + std::to_string(port.port) + ",someip");
    }
    ChildProcess tshark{"/usr/bin/env", {}, arguments};
    tshark.CloseStdin();
    const auto status = tshark.WaitExitStatus(std::chrono::seconds{60});
    if (status != 0) {
        throw std::runtime_error("tshark failed: " + tshark.Stderr());
    }
    Json frames;
    try {
        frames = Json::parse(tshark.Stdout());
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string{"tshark printed no JSON: "} + error.what());
    }
    Dissection dissection;
    for (const auto& packet : frames) {
        const Json& layers = packet["_source"]["layers"];
        const auto frame = Number(layers["frame"], "frame.number");
        const std::string where = "frame " + std::to_string(frame);
        const std::string transport = layers.contains("tcp") ? "tcp" : "udp";
        if (!OnPort(layers, transport, ports)) {
            continue;
        }
        // A retransmission carries again what was sent before: left out.
        if (transport == "tcp" &&
            (Find(layers["tcp"], "tcp.analysis.retransmission") != nullptr ||
             Find(layers["tcp"], "tcp.analysis.spurious_retransmission") != nullptr)) {
            continue;
        }
        // A TCP segment carries a message of its own unless it is part of one that a later
        // segment completes.
        const bool carriesBytes =
            transport == "udp" || (Number(layers["tcp"], "tcp.len") > 0 &&
                                   Find(layers["tcp"], "tcp.reassembled_in") == nullptr);
        if (!layers.contains("someip")) {
            if (carriesBytes) {
                dissection.faults.push_back(where + ": not read as SOME/IP");
            }
            continue;
        }
        if (layers.contains("_ws.malformed") || HasExpertNote(layers["someip"]) ||
            (layers.contains("someipsd") && HasExpertNote(layers["someipsd"]))) {
            dissection.faults.push_back(where + ": " + layers.dump());
        }
        Each(layers["someip"], [&](const Json& header) {
            DissectedMessage message;
            message.frame = frame;
            message.transport = transport;
            std::tie(message.source, message.destination) = Addresses(layers);
            message.sourcePort =
                static_cast<std::uint16_t>(Number(layers[transport], transport + ".srcport"));
            message.destinationPort =
                static_cast<std::uint16_t>(Number(layers[transport], transport + ".dstport"));
            message.service = static_cast<std::uint16_t>(Number(header, "someip.serviceid"));
            message.method = static_cast<std::uint16_t>(Number(header, "someip.methodid"));
            message.length = Number(header, "someip.length");
            message.client = static_cast<std::uint16_t>(Number(header, "someip.clientid"));
            message.session = static_cast<std::uint16_t>(Number(header, "someip.sessionid"));
            message.protocolVersion =
                static_cast<std::uint8_t>(Number(header, "someip.protoversion"));
            message.interfaceVersion =
                static_cast<std::uint8_t>(Number(header, "someip.interfaceversion"));
            message.messageType = static_cast<std::uint8_t>(Number(header, "someip.messagetype"));
            message.returnCode = static_cast<std::uint8_t>(Number(header, "someip.returncode"));
            message.payload = Bytes(Text(header, "someip.payload"));
            if (message.service == 0xFFFF && message.method == 0x8100 &&
                layers.contains("someipsd")) {
                message.entries = Entries(layers["someipsd"]);
            }
            dissection.messages.push_back(std::move(message));
        });
    }
    return dissection;
}

}  // namespace tdia::test

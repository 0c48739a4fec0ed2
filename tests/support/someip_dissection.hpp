// Captured SOME/IP traffic as Wireshark's SOME/IP and SOME/IP-SD dissectors read it: tshark
// decodes a pcap file, this reads its JSON output. It knows the protocol only through tshark's
// field names, as a tester reading a trace would.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tdia::test {

// An endpoint option of a service-discovery entry.
struct SdOption {
    std::string address;
    std::uint8_t protocol{0};  // 0x06 TCP, 0x11 UDP
    std::uint16_t port{0};

    friend bool operator==(const SdOption& a, const SdOption& b) {
        return a.address == b.address && a.protocol == b.protocol && a.port == b.port;
    }
    friend void PrintTo(const SdOption& option, std::ostream* out) {
        *out << option.address << ":" << option.port << " protocol " << int{option.protocol};
    }
};

// One entry of a service-discovery message, with the options it refers to.
struct SdEntry {
    std::uint8_t type{0};  // 0x00 find, 0x01 offer, 0x06 subscribe, 0x07 its acknowledgement
    std::uint16_t service{0};
    std::uint16_t instance{0};
    std::uint8_t majorVersion{0};
    std::uint32_t ttl{0};
    std::uint32_t minorVersion{0};  // service entries
    std::uint16_t eventgroup{0};    // eventgroup entries
    std::vector<SdOption> options;
};

// One SOME/IP message and the frame that carried it.
struct DissectedMessage {
    std::uint32_t frame{0};
    std::string transport;  // "udp" or "tcp"
    std::string source;     // IPv4 or IPv6, as tshark writes it: "10.0.3.1", "fd00::1"
    std::uint16_t sourcePort{0};
    std::string destination;
    std::uint16_t destinationPort{0};
    std::uint16_t service{0};
    std::uint16_t method{0};
    std::uint32_t length{0};
    std::uint16_t client{0};
    std::uint16_t session{0};
    std::uint8_t protocolVersion{0};
    std::uint8_t interfaceVersion{0};
    std::uint8_t messageType{0};
    std::uint8_t returnCode{0};
    std::vector<std::uint8_t> payload;
    // Service-discovery messages (service 0xFFFF, method 0x8100) only.
    std::vector<SdEntry> entries;
};

struct Dissection {
    std::vector<DissectedMessage> messages;
    // What the dissectors could not read: a frame to or from one of the ports that is not
    // SOME/IP to them, a malformed message, an expert note on a SOME/IP or SOME/IP-SD field.
    std::vector<std::string> faults;
};

struct DecodedPort {
    std::string transport;  // "udp" or "tcp"
    std::uint16_t port{0};
};

// Runs tshark on the pcap file with every given port decoded as SOME/IP (the service-discovery
// port among them). Throws std::runtime_error when tshark fails or prints no JSON.
Dissection Dissect(const std::string& pcapPath, const std::vector<DecodedPort>& ports);

}  // namespace tdia::test

// Where and how each partition's node sends the DTC-status frame: deployment data of the
// vehicle network, kept in this one table. A receiver on the network and the addresses configured
// on the nodes' interfaces must match it; the README lists it.
#pragma once

#include <cstdint>

namespace tavri::net {

struct KnFrameSettings {
    const char* destinationAddress;  // multicast group
    std::uint16_t port;              // destination UDP port
    std::uint32_t knId;              // sent big-endian in the frame's first four bytes
    const char* interfaceName;       // the socket is bound to this device
    std::uint16_t hopLimit;
    std::uint16_t priority;     // socket priority of the frames
    std::uint8_t loopback;      // 0: the sending host gets no copy of its own frames
    const char* sourceAddress;  // the node's unique-local address on that interface
};

// One row per partition that sends the frame.
// clang-format off
// Partition "AO".
inline constexpr KnFrameSettings kAdaptiveKnFrame{
    "ff14::5", 42557, 0x51060C00, "eth0.3", 255, 4, 0, "fd53:7a1e:5c00:3::10"};
// Partition "JO".
inline constexpr KnFrameSettings kJavaKnFrame{
    "ff14::5", 42557, 0x51070C00, "eth0.4", 255, 4, 0, "fd53:7a1e:5c00:4::10"};
// clang-format on

}  // namespace tavri::net

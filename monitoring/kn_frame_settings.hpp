// Where and how each partition's node sends the DTC-status frame: deployment data of the
// vehicle network, kept in this one table. A receiver on the network and the addresses configured
// on the nodes' interfaces must match it; docs/network.md lists it.
#pragma once

#include <array>
#include <cstddef>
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

// The partitions that send the frame, by the name the store gives them.
struct KnFramePartition {
    const char* name;
    const KnFrameSettings* settings;
};
inline constexpr std::array<KnFramePartition, 2> kKnFramePartitions{
    {{"AO", &kAdaptiveKnFrame}, {"JO", &kJavaKnFrame}}};

// The frame: the KN identifier big-endian in bytes 0 to 3, 08 in byte 7, 10 in byte 8, bit 7 of
// byte 15 set while the event memory holds an entry, every other byte 00. The sender and a
// receiver that decodes it build it here alike.
using KnFrame = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kDtcByte = 15;
inline constexpr std::uint8_t kDtcStoredBit = 0x80;

constexpr KnFrame MakeKnFrame(std::uint32_t knId, bool dtcStored) {
    KnFrame frame{};
    frame[0] = static_cast<std::uint8_t>(knId >> 24);
    frame[1] = static_cast<std::uint8_t>(knId >> 16);
    frame[2] = static_cast<std::uint8_t>(knId >> 8);
    frame[3] = static_cast<std::uint8_t>(knId);
    frame[7] = 0x08;
    frame[8] = 0x10;
    frame[kDtcByte] = dtcStored ? kDtcStoredBit : 0x00;
    return frame;
}

}  // namespace tavri::net

// The DTC-status frame as a receiver on the vehicle network sees it: its fields by name, and how
// it differs from the frame that the partition its KN identifier names sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "peer/described.hpp"

namespace tdia::peer {

struct KnFrameFields {
    std::optional<std::string> partition;  // the sending partition of the KN identifier
    std::optional<std::uint32_t> knId;     // bytes 0 to 3, when there are four
    std::optional<bool> dtcStored;         // bit 7 of byte 15, when there is one
    // Each difference from the frame of that KN identifier, in words; empty for a frame as a
    // partition sends it.
    std::vector<std::string> unexpected;
};

KnFrameFields DecodeKnFrame(const Bytes& bytes);

}  // namespace tdia::peer

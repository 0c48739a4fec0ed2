#include "peer/kn_frame.hpp"

#include <cstdio>

#include "monitoring/kn_frame_settings.hpp"

namespace tdia::peer {

namespace {

std::string Byte(std::uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

}  // namespace

KnFrameFields DecodeKnFrame(const Bytes& bytes) {
    using tavri::net::KnFrame;
    KnFrameFields fields;
    const std::size_t size = bytes.size();
    if (size != KnFrame{}.size()) {
        fields.unexpected.push_back(std::to_string(size) + " bytes, not " +
                                    std::to_string(KnFrame{}.size()));
    }
    if (size < 4) {
        return fields;
    }
    const std::uint32_t knId = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | bytes[3];
    fields.knId = knId;
    for (const auto& partition : tavri::net::kKnFramePartitions) {
        if (partition.settings->knId == knId) {
            fields.partition = partition.name;
        }
    }
    if (!fields.partition) {
        fields.unexpected.push_back("no partition sends this KN identifier");
    }
    const bool dtcStored = size > tavri::net::kDtcByte &&
                           (bytes[tavri::net::kDtcByte] & tavri::net::kDtcStoredBit) != 0;
    if (size > tavri::net::kDtcByte) {
        fields.dtcStored = dtcStored;
    }
    const KnFrame expected = tavri::net::MakeKnFrame(knId, dtcStored);
    for (std::size_t index = 4; index < expected.size() && index < size; ++index) {
        if (bytes[index] != expected[index]) {
            fields.unexpected.push_back("byte " + std::to_string(index) + " is " +
                                        Byte(bytes[index]) + ", not " + Byte(expected[index]));
        }
    }
    return fields;
}

}  // namespace tdia::peer

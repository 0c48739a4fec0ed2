// Arbitrary bytes from a tester into the DoIP stream reader, arriving in pieces of arbitrary
// sizes. However the bytes are cut, the messages and negative acknowledgements must be the same
// as when everything arrives at once, each payload whole and within the size limit, the memory
// held never above its bound, and nothing read outside the input. The payload decoders and the
// UDP header check run on what comes out.
//
// Input: one byte choosing how the rest is cut into pieces, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "doip_codec.hpp"
#include "fuzz_checks.h"

namespace {

namespace doip = tdia::dm::doip;
using tdia::fuzz::Fail;

// Small enough that inputs of a few hundred bytes reach the limit.
constexpr std::uint32_t kMaxPayload = 64;

struct Seen {
    int kind;
    std::uint16_t type;
    std::uint8_t code;
    bool close;
    std::vector<std::uint8_t> payload;
    bool operator==(const Seen& o) const {
        return kind == o.kind && type == o.type && code == o.code && close == o.close &&
               payload == o.payload;
    }
};

void CheckPayload(const doip::Header& header, const std::vector<std::uint8_t>& payload) {
    if (header.type == doip::payload::kRoutingActivationRequest &&
        !doip::ParseRoutingActivation(payload.data(), payload.size())) {
        Fail("routing activation", "a payload of an accepted length was refused");
    }
    if (header.type == doip::payload::kDiagnosticMessage) {
        const auto message = doip::ParseDiagnosticMessage(payload.data(), payload.size());
        if (!message || message->size != payload.size() - 4 ||
            message->data != payload.data() + 4) {
            Fail("diagnostic message", "user data not the payload after the addresses");
        }
    }
}

std::vector<Seen> Read(const std::uint8_t* data, std::size_t size, std::uint8_t pattern) {
    doip::StreamReader reader{kMaxPayload, true};
    std::vector<Seen> seen;
    std::size_t offset = 0;
    std::size_t step = 0;
    while (offset < size) {
        std::size_t piece = size - offset;
        if (pattern != 0) {
            piece = std::min<std::size_t>(piece, 1 + ((pattern * 7U + step * 13U) % 16U));
        }
        ++step;
        // A copy of exactly the piece, so that a read outside it is caught.
        const std::vector<std::uint8_t> bytes(data + offset, data + offset + piece);
        offset += piece;
        std::size_t used = 0;
        while (used < bytes.size()) {
            doip::StreamReader::Event event;
            const auto n = reader.Feed(bytes.data() + used, bytes.size() - used, event);
            if (n == 0 && event.kind == doip::StreamReader::Event::Kind::kNone) {
                Fail("stream reader", "took nothing and told nothing");
            }
            used += n;
            if (reader.Buffered() > 2 * kMaxPayload + doip::kHeaderSize) {
                Fail("stream reader", "holds more than its bound");
            }
            if (event.kind == doip::StreamReader::Event::Kind::kMessage) {
                if (event.header.length > kMaxPayload) {
                    Fail("stream reader", "a payload over the limit was taken");
                }
                std::vector<std::uint8_t> payload(event.payload,
                                                  event.payload + event.header.length);
                CheckPayload(event.header, payload);
                seen.push_back({1, event.header.type, 0, false, std::move(payload)});
            } else if (event.kind == doip::StreamReader::Event::Kind::kNack) {
                seen.push_back({2, event.header.type, event.nackCode, event.close, {}});
                if (event.close) {
                    return seen;  // the connection ends here
                }
            }
        }
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const auto pattern = data[0];
    const auto whole = Read(data + 1, size - 1, 0);
    if (pattern != 0 && Read(data + 1, size - 1, pattern) != whole) {
        Fail("stream reader", "the messages depend on how the stream is cut");
    }
    // The same bytes as a datagram.
    if (const auto header = doip::ParseHeader(data + 1, size - 1)) {
        const auto verdict = doip::CheckHeader(*header, false, kMaxPayload);
        if (verdict.accept && header->length > kMaxPayload) {
            Fail("header check", "a length over the limit was accepted");
        }
        doip::EntityIdentity identity;
        const auto payloadSize =
            std::min<std::size_t>(header->length, size - 1 - doip::kHeaderSize);
        const std::vector<std::uint8_t> payload(data + 1 + doip::kHeaderSize,
                                                data + 1 + doip::kHeaderSize + payloadSize);
        (void)doip::IdentificationMatches(header->type, payload.data(), payload.size(), identity);
    }
    return 0;
}

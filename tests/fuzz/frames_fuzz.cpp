// Arbitrary bytes from another process into the splitter of a connection's stream, arriving in
// pieces of arbitrary sizes. However the bytes are cut, the messages must be the same ones as when
// everything arrives at once, each whole and within the size limit, in order and without a byte
// lost, added or read outside the input; a stream that cannot be split is refused the same way.
//
// Input: one byte choosing how the rest is cut into pieces, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frames.h"
#include "fuzz_checks.h"

namespace {

using px::com::binding::internal::FrameSplitter;
using tdia::fuzz::Fail;

// Small enough that inputs of a few hundred bytes reach the limit.
constexpr std::size_t kLimit = 200;

struct Outcome {
    std::vector<std::vector<std::uint8_t>> messages;
    bool refused{false};
    std::string error;
    std::size_t buffered{0};
};

Outcome Split(const std::uint8_t* data, std::size_t size, std::uint8_t pattern) {
    FrameSplitter splitter{kLimit};
    Outcome outcome;
    std::size_t offset = 0;
    std::size_t step = 0;
    while (offset < size && !outcome.refused) {
        // Pattern 0 gives everything at once; others give pieces of 1 to 16 bytes.
        std::size_t piece = size - offset;
        if (pattern != 0) {
            piece = std::min<std::size_t>(piece, 1 + ((pattern * 7U + step * 13U) % 16U));
        }
        ++step;
        // A copy of exactly the piece, so that a read outside it is caught.
        const std::vector<std::uint8_t> bytes(data + offset, data + offset + piece);
        offset += piece;
        outcome.refused = !splitter.Feed(
            bytes.data(), bytes.size(), [&](const std::uint8_t* message, std::size_t length) {
                outcome.messages.emplace_back(message, message + length);
                return true;
            });
    }
    outcome.error = splitter.Error();
    outcome.buffered = splitter.Buffered();
    if (outcome.refused != !outcome.error.empty()) {
        Fail("frames", "refusal and error text disagree");
    }
    if (!outcome.refused && splitter.Partial() != (outcome.buffered != 0)) {
        Fail("frames", "a partial message without bytes kept");
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t pattern = data[0];
    ++data;
    --size;
    const Outcome whole = Split(data, size, 0);
    const Outcome pieces = Split(data, size, pattern == 0 ? 1 : pattern);

    std::size_t offset = 0;
    for (const auto& message : whole.messages) {
        const std::size_t length = (std::size_t{message[4]} << 24U) |
                                   (std::size_t{message[5]} << 16U) |
                                   (std::size_t{message[6]} << 8U) | std::size_t{message[7]};
        if (message.size() < 16 || message.size() > kLimit || length + 8 != message.size()) {
            Fail("frames", "a message that is not whole or too large");
        }
        if (offset + message.size() > size ||
            !std::equal(message.begin(), message.end(), data + offset)) {
            Fail("frames", "a message that is not the next bytes of the stream");
        }
        offset += message.size();
    }
    if (!whole.refused && offset + whole.buffered != size) {
        Fail("frames", "bytes lost or added");
    }
    if (pieces.messages != whole.messages || pieces.refused != whole.refused ||
        pieces.error != whole.error || (!whole.refused && pieces.buffered != whole.buffered)) {
        Fail("frames", "cutting the stream into pieces changes what comes out");
    }
    return 0;
}

// Arbitrary bytes as a UDS request, and as a diagnostic handler's reply to be turned into the
// bytes a tester reads. A request is either refused with a negative response code or read into
// parts that are the request's own bytes; a reply is either refused or becomes exactly its
// members' bytes, never more than it holds.
//
// Input: one byte choosing a reply layout, then the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_checks.h"
#include "uds_codec.hpp"

namespace {

namespace uds = tdia::dm::uds;
using tdia::fuzz::Fail;

constexpr std::size_t kMaxIdentifiers = 4;

void CheckRequest(const std::uint8_t* data, std::size_t size) {
    const auto decoded = uds::DecodeRequest(data, size, kMaxIdentifiers);
    if (!decoded.request) {
        if (decoded.nrc == 0) {
            Fail("request", "refused without a code");
        }
        return;
    }
    const auto& request = *decoded.request;
    if (size == 0 || request.service != data[0]) {
        Fail("request", "service is not the first byte");
    }
    if (request.service == uds::sid::kReadDataByIdentifier) {
        if (request.identifiers.empty() || request.identifiers.size() > kMaxIdentifiers ||
            1 + 2 * request.identifiers.size() != size) {
            Fail("read data by identifier", "identifiers do not fill the request");
        }
        for (std::size_t i = 0; i < request.identifiers.size(); ++i) {
            if (request.identifiers[i] != (data[1 + 2 * i] << 8U | data[2 + 2 * i])) {
                Fail("read data by identifier", "an identifier is not its bytes");
            }
        }
    }
    if (request.data.size() >= size) {
        Fail("request", "data longer than the request");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // A copy of exactly the bytes, so that a read outside them is caught.
    const std::vector<std::uint8_t> bytes(data + 1, data + size);
    CheckRequest(bytes.data(), bytes.size());

    // Up to three members: 0 a length-prefixed byte field, else a number of that many bytes.
    std::vector<std::uint32_t> layout;
    for (unsigned i = 0; i < (data[0] & 0x03U); ++i) {
        layout.push_back((data[0] >> (2 + 2 * i)) & 0x03U);
    }
    const auto reply = uds::ReplyToUds(bytes.data(), bytes.size(), layout);
    if (reply && reply->size() > bytes.size()) {
        Fail("reply", "more bytes than the reply holds");
    }
    if (reply && layout.empty() && !bytes.empty()) {
        Fail("reply", "bytes left over were accepted");
    }
    return 0;
}

// Arbitrary bytes into every SOME/IP decoder. Rejecting the bytes is fine; crashing, reading
// outside them, hanging or throwing anything but the decoders' own errors is not. A value that
// decodes must encode to bytes that decode to the same value and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "support/someip_records.hpp"

namespace {

using namespace tdia::test::someip;
using namespace tdia::fuzz;

void CheckHeader(const std::uint8_t* data, std::size_t size) {
    px::com::someip::MessageHeader header;
    try {
        header = px::com::someip::DecodeHeader(data, size);
    } catch (const std::out_of_range&) {
        return;
    } catch (const std::invalid_argument&) {
        return;
    }
    const std::vector<std::uint8_t> payload(data + px::com::someip::kHeaderSize, data + size);
    const std::vector<std::uint8_t> message = px::com::someip::EncodeMessage(header, payload);
    if (message != std::vector<std::uint8_t>(data, data + size)) {
        Fail("message", "a decoded header does not encode to the same message");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckValue<std::vector<Clamps>>("vector<Clamps>", data, size);
    CheckValue<std::vector<Info>>("vector<Info>", data, size);
    CheckValue<std::vector<Labels>>("vector<Labels>", data, size);
    CheckValue<ValuesResult>("ValuesResult", data, size);
    CheckMembers<ValuesOutput>("ValuesOutput members", data, size);
    CheckValue<ListOfIds>("ListOfIds", data, size);
    CheckValue<std::vector<std::string>>("vector<string>", data, size);
    CheckValue<std::map<std::string, std::string>>("map<string, string>", data, size);
    CheckHeader(data, size);
    return 0;
}

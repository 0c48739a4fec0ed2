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

#include "px/com/someip/message.h"
#include "px/com/someip/serialization.h"
#include "support/someip_records.hpp"

namespace {

namespace ser = px::com::someip::serialization;
using namespace tdia::test::someip;

[[noreturn]] void Fail(const char* type, const char* what) {
    std::fprintf(stderr, "%s: %s\n", type, what);
    std::abort();
}

// Decodes a T with decode; false when the bytes are refused the way malformed data is.
template <class T, class Decode>
bool TryDecode(const std::uint8_t* data, std::size_t size, T& value, Decode decode) {
    try {
        ser::Deserializer in{data, size};
        decode(in, value);
        return true;
    } catch (const std::out_of_range&) {
        return false;  // past the data, the record or an array's size
    } catch (const std::runtime_error&) {
        return false;  // a member's wire type
    }
}

template <class T, class Encode, class Decode>
void CheckRoundTrip(const char* type, const std::uint8_t* data, std::size_t size, Encode encode,
                    Decode decode) {
    T first{};
    if (!TryDecode(data, size, first, decode)) {
        return;
    }
    std::vector<std::uint8_t> wire;
    try {
        wire = encode(first);
    } catch (const std::length_error&) {
        return;  // a member that came with a longer length field than its own tag allows
    }
    T second{};
    ser::Deserializer again{wire};
    decode(again, second);
    if (!again.at_end()) {
        Fail(type, "re-encoded bytes not all read");
    }
    if (!(second == first)) {
        Fail(type, "re-encoded value decodes to another value");
    }
    if (encode(second) != wire) {
        Fail(type, "second encoding differs from the first");
    }
}

template <class T>
void CheckValue(const char* type, const std::uint8_t* data, std::size_t size) {
    CheckRoundTrip<T>(
        type, data, size, [](const T& value) { return ser::encode(value); },
        [](ser::Deserializer& in, T& value) { ser::deserialize(in, value); });
}

template <class R>
void CheckMembers(const char* type, const std::uint8_t* data, std::size_t size) {
    CheckRoundTrip<R>(
        type, data, size,
        [](const R& record) {
            ser::Serializer out;
            ser::serialize_members(out, record);
            return out.take();
        },
        [](ser::Deserializer& in, R& record) { ser::deserialize_members(in, record); });
}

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

// Shared checks of the fuzz targets: decoding arbitrary bytes may fail with the decoders' own
// errors, never otherwise; a value that decodes must encode to bytes that decode to the same
// value and encode to the same bytes again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "px/com/someip/serialization.h"

namespace tdia::fuzz {

namespace ser = px::com::someip::serialization;

[[noreturn]] inline void Fail(const char* type, const char* what) {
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

}  // namespace tdia::fuzz

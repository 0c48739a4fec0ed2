// The templates behind serialization.h; include that header, not this one.
//
// Every value that is not a fixed-size number travels as a length and a body: the body of a
// string is its bytes, of a vector, array or map its elements, of a record its members. The
// body is written and read on its own so that a tag-length-value member can put its own length
// field (1, 2 or 4 bytes) in place of the value's 4-byte one.
#pragma once

#include <cstring>
#include <stdexcept>

namespace px::com::someip::serialization {
namespace detail {

// The value depends on the type, so the static_assert in a final else branch fires only when that
// branch is instantiated for a type with no encoding.
template <class>
inline constexpr bool kDependentFalse = false;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

// Records are the types whose body region is made with record set, so reading past the length the
// sender gave reports kRecordTooSmall instead of kReadBeyondEnd.
template <class T>
inline constexpr bool kIsRecord = is_plain_record<T>::value || is_tlv_record<T>::value;

// Byte vectors and arrays: their bytes are copied as they are.
template <class T>
struct is_bytes : std::false_type {};
template <class A>
struct is_bytes<std::vector<std::uint8_t, A>> : std::true_type {};
template <std::size_t N>
struct is_bytes<std::array<std::uint8_t, N>> : std::true_type {};

// Wire size of a number, 0 for a value that goes as a length and a body.
template <class T>
constexpr std::size_t fixed_size() {
    if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (std::is_enum_v<T>) {
        // An enumeration takes the size of its underlying type, e.g. an enum over uint16_t is 2
        // bytes.
        return fixed_size<std::underlying_type_t<T>>();
    } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, float> ||
                         std::is_same_v<T, double>) {
        return sizeof(T);
    } else {
        // Strings, containers and records give 0 and so take the length-and-body path.
        return 0;
    }
}

// serialize and deserialize assert on this, so a type that is neither a number nor in this list
// fails to compile there.
template <class T>
inline constexpr bool kIsLengthDelimited =
    std::is_same_v<T, std::string> || is_vector<T>::value || is_std_array<T>::value ||
    is_map<T>::value || kIsRecord<T>;

// Tag-length-value tags: bit 15 reserved, bits 14..12 the wire type, bits 11..0 the data id.
constexpr unsigned wire_type(std::uint16_t tag) noexcept {
    // Example: tag 0x5123 gives wire type 5, whose length field is 1 byte, and data id 0x123.
    return (tag >> 12) & 0x7U;
}
constexpr std::uint16_t data_id(std::uint16_t tag) noexcept {
    return static_cast<std::uint16_t>(tag & 0x0FFFU);
}
constexpr bool is_length_delimited_wire_type(unsigned type) noexcept {
    return type >= 4;
}
// Wire types 0..3 carry 1, 2, 4 and 8 bytes; 4..7 a length field of 4, 1, 2 and 4 bytes.
constexpr std::size_t fixed_wire_size(unsigned type) noexcept {
    // 1 << type gives 1, 2, 4 or 8 for wire types 0..3; it means nothing for the length-delimited
    // types.
    return std::size_t{1} << type;
}
constexpr std::size_t length_field_size(unsigned type) noexcept {
    // Wire types 4 and 7 both fall through to a 4-byte length field.
    return type == 5 ? 1 : type == 6 ? 2 : 4;
}

// Helpers of the tag-length-value records that do not depend on a type (serialization.cpp).
std::size_t find_tlv_member(const std::vector<std::uint16_t>& tags, std::size_t next,
                            std::uint16_t tag) noexcept;
void check_received_wire_type(unsigned expected, unsigned received);
void skip_tlv_member(Deserializer& in, unsigned type);
std::size_t read_tlv_length(Deserializer& in, unsigned type);
[[noreturn]] void throw_member_does_not_fit_tag(std::uint16_t tag);

template <class T>
void write_number(Serializer& out, T value);
template <class T>
T read_number(Deserializer& in);
template <class T>
void serialize_body(Serializer& out, const T& value);
template <class T>
void deserialize_body(Deserializer& in, T& value);

template <class T>
void write_number(Serializer& out, T value) {
    if constexpr (std::is_same_v<T, bool>) {
        // A bool always goes as one byte, 0 or 1.
        out.write_u8(value ? 1 : 0);
    } else if constexpr (std::is_enum_v<T>) {
        write_number(out, static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_same_v<T, float>) {
        std::uint32_t bits;
        // memcpy moves the IEEE 754 bit pattern into an integer of the same size, which is then
        // written like any 32-bit number.
        std::memcpy(&bits, &value, sizeof bits);
        out.write_u32(bits);
    } else if constexpr (std::is_same_v<T, double>) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        out.write_u64(bits);
    } else if constexpr (sizeof(T) == 1) {
        // Integers are chosen by size alone, so a signed value travels as its two's-complement
        // bits: an int16_t of -2 becomes 0xFFFE.
        out.write_u8(static_cast<std::uint8_t>(value));
    } else if constexpr (sizeof(T) == 2) {
        out.write_u16(static_cast<std::uint16_t>(value));
    } else if constexpr (sizeof(T) == 4) {
        out.write_u32(static_cast<std::uint32_t>(value));
    } else {
        static_assert(sizeof(T) == 8, "no SOME/IP encoding for this number");
        out.write_u64(static_cast<std::uint64_t>(value));
    }
}

template <class T>
T read_number(Deserializer& in) {
    if constexpr (std::is_same_v<T, bool>) {
        // Only the lowest bit counts, so the byte 0x02 reads as false and 0x03 as true.
        return (in.read_u8() & 0x01U) != 0;
    } else if constexpr (std::is_enum_v<T>) {
        // The number is cast without checking that it names an enumerator.
        return static_cast<T>(read_number<std::underlying_type_t<T>>(in));
    } else if constexpr (std::is_same_v<T, float>) {
        const std::uint32_t bits = in.read_u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    } else if constexpr (std::is_same_v<T, double>) {
        const std::uint64_t bits = in.read_u64();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    } else if constexpr (sizeof(T) == 1) {
        return static_cast<T>(in.read_u8());
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(in.read_u16());
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(in.read_u32());
    } else {
        static_assert(sizeof(T) == 8, "no SOME/IP encoding for this number");
        return static_cast<T>(in.read_u64());
    }
}

// A member whose C++ type does not match the wire type of its tag is a fault of the record's
// description, not of the data.
template <class M>
void check_member_fits_tag(std::uint16_t tag) {
    // Example: a uint32_t member needs wire type 2, because fixed_wire_size(2) is 4; a tag with
    // wire type 1 or 4 throws.
    const unsigned type = wire_type(tag);
    if constexpr (fixed_size<M>() != 0) {
        if (is_length_delimited_wire_type(type) || fixed_wire_size(type) != fixed_size<M>()) {
            throw_member_does_not_fit_tag(tag);
        }
    } else {
        if (!is_length_delimited_wire_type(type)) {
            throw_member_does_not_fit_tag(tag);
        }
    }
}

template <class M>
void serialize_tlv_member(Serializer& out, std::uint16_t tag, const M& value) {
    // The check runs before the tag is appended, so a mismatched description throws with nothing
    // of this member written.
    check_member_fits_tag<M>(tag);
    out.write_u16(tag);
    if constexpr (fixed_size<M>() != 0) {
        write_number(out, value);
    } else {
        // The tag decides the width of the length field, e.g. wire type 6 gives 2 bytes. The body
        // follows without its own 4-byte length, and end_length throws std::length_error if the
        // body outgrows the field.
        const std::size_t width = length_field_size(wire_type(tag));
        const std::size_t mark = out.begin_length(width);
        serialize_body(out, value);
        out.end_length(mark, width);
    }
}

// The member's value after its tag; the received wire type decides the size of its length.
template <class M>
void deserialize_tlv_member(Deserializer& in, unsigned received_type, M& value) {
    // deserialize_tlv_members has already checked that the received wire type is the member's, so
    // the member's own size is read.
    if constexpr (fixed_size<M>() != 0) {
        value = read_number<M>(in);
    } else {
        // The region limits the body to the length the sender gave. For a record member, a read
        // past it reports kRecordTooSmall.
        Deserializer body = in.region(read_tlv_length(in, received_type), kIsRecord<M>);
        deserialize_body(body, value);
    }
}

template <class R>
void serialize_tlv_members(Serializer& out, const R& record) {
    const std::vector<std::uint16_t>& tags = R::get_tlv_tags();
    for (std::size_t index = 0; index < tags.size(); ++index) {
        record.visit_tlv_member(index, [&](const auto& member) {
            // An absent member writes nothing, not even its tag.
            if (member.has_value()) {
                serialize_tlv_member(out, tags[index], *member);
            }
        });
    }
}

template <class R>
void deserialize_tlv_members(Deserializer& in, R& record) {
    const std::vector<std::uint16_t>& tags = R::get_tlv_tags();
    for (std::size_t index = 0; index < tags.size(); ++index) {
        // Every member is reset first, so members missing from the data end up absent instead of
        // keeping earlier values.
        record.visit_tlv_member(index, [](auto& member) { member.reset(); });
    }
    // Members are looked for in member order; next is the first one not looked for yet.
    std::size_t next = 0;
    // The loop stops once every member has been looked for, so any bytes after that in the region
    // are left unread. Example with members A, B, C: the data B, A sets B and leaves A absent,
    // then makes next 2, so A ends the record.
    while (next < tags.size() && !in.at_end()) {
        const std::uint16_t tag = in.read_u16();
        const std::size_t index = find_tlv_member(tags, next, tag);
        // An index equal to the number of tags is taken to mean that no member has this tag.
        if (index == tags.size()) {
            // An unknown member is skipped using the wire type of the received tag, since its
            // description is not known.
            skip_tlv_member(in, wire_type(tag));
            continue;
        }
        if (index < next) {
            break;  // a tag of an earlier member ends the record
        }
        // From here the received wire type, not the described one, decides the width of the length
        // field read below.
        check_received_wire_type(wire_type(tags[index]), wire_type(tag));
        record.visit_tlv_member(index, [&](auto& member) {
            using Value = typename std::decay_t<decltype(member)>::value_type;
            // After the data has been checked, the record's own description is checked against the
            // member's C++ type.
            check_member_fits_tag<Value>(tags[index]);
            deserialize_tlv_member(in, wire_type(tag), member.emplace());
        });
        // Once next moves past the found member, a repeat of its tag, or any earlier tag, ends the
        // record.
        next = index + 1;
    }
}

template <class T>
void serialize_body(Serializer& out, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        // The string's bytes go as they are, with no terminator.
        out.write_bytes(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
    } else if constexpr (is_bytes<T>::value) {
        out.write_bytes(value.data(), value.size());
    } else if constexpr (is_vector<T>::value || is_std_array<T>::value) {
        // Each element goes through serialize, so a string or record element carries its own
        // 4-byte length while numbers are packed back to back.
        for (typename T::const_reference element : value) {
            serialize(out, element);
        }
    } else if constexpr (is_map<T>::value) {
        // The entries go in std::map order, that is, sorted by key, each as the key and then the
        // value.
        for (const auto& [key, mapped] : value) {
            serialize(out, key);
            serialize(out, mapped);
        }
    } else if constexpr (is_tlv_record<T>::value) {
        serialize_tlv_members(out, value);
    } else if constexpr (is_plain_record<T>::value) {
        serialize_members(out, value);
    } else {
        static_assert(kDependentFalse<T>, "no SOME/IP encoding for this type");
    }
}

// in is the body's own region: the body ends where the region ends.
template <class T>
void deserialize_body(Deserializer& in, T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        // The whole region is the string, so zero bytes inside it are kept.
        const std::size_t size = in.remaining();
        value.assign(reinterpret_cast<const char*>(in.read_bytes(size)), size);
    } else if constexpr (is_bytes<T>::value && is_vector<T>::value) {
        const std::size_t size = in.remaining();
        const std::uint8_t* bytes = in.read_bytes(size);
        value.assign(bytes, bytes + size);
    } else if constexpr (is_vector<T>::value) {
        using Element = typename T::value_type;
        value.clear();
        if constexpr (fixed_size<Element>() != 0) {
            // The reservation comes from the byte count alone, e.g. 12 bytes of uint32_t elements
            // reserve 3.
            value.reserve(in.remaining() / fixed_size<Element>());
        }
        // Every element takes at least one byte, so this ends with the region.
        while (!in.at_end()) {
            // Each element starts value-initialised, so a record element read in part holds
            // defaults in the rest.
            Element element{};
            deserialize(in, element);
            value.push_back(std::move(element));
        }
    } else if constexpr (is_bytes<T>::value) {
        // A fixed byte array needs a region of exactly its size, e.g. a std::array<std::uint8_t,
        // 4> with a 3-byte region throws.
        if (in.remaining() != value.size()) {
            throw std::out_of_range(kArrayLengthMismatch);
        }
        // An empty array with an empty region reads nothing.
        if (!value.empty()) {
            std::memcpy(value.data(), in.read_bytes(value.size()), value.size());
        }
    } else if constexpr (is_std_array<T>::value) {
        for (auto& element : value) {
            deserialize(in, element);
        }
        // Too few bytes throw from an element read; leftover bytes after the last element throw
        // here.
        if (!in.at_end()) {
            throw std::out_of_range(kArrayLengthMismatch);
        }
    } else if constexpr (is_map<T>::value) {
        value.clear();
        while (!in.at_end()) {
            typename T::key_type key{};
            typename T::mapped_type mapped{};
            deserialize(in, key);
            deserialize(in, mapped);
            // A repeated key keeps the last value received.
            value.insert_or_assign(std::move(key), std::move(mapped));
        }
    } else if constexpr (is_tlv_record<T>::value) {
        deserialize_tlv_members(in, value);
    } else if constexpr (is_plain_record<T>::value) {
        deserialize_members(in, value);
    } else {
        static_assert(kDependentFalse<T>, "no SOME/IP encoding for this type");
    }
}

}  // namespace detail

template <class T>
void serialize(Serializer& out, const T& value) {
    // Numbers go without a length. Everything else gets a 4-byte placeholder, which is filled with
    // the body's size once the body is written.
    if constexpr (detail::fixed_size<T>() != 0) {
        detail::write_number(out, value);
    } else {
        static_assert(detail::kIsLengthDelimited<T>, "no SOME/IP encoding for this type");
        const std::size_t mark = out.begin_length();
        detail::serialize_body(out, value);
        out.end_length(mark);
    }
}

template <class T>
void deserialize(Deserializer& in, T& value) {
    if constexpr (detail::fixed_size<T>() != 0) {
        value = detail::read_number<T>(in);
    } else {
        static_assert(detail::kIsLengthDelimited<T>, "no SOME/IP encoding for this type");
        // The length is taken as given, and region throws if it is more than remains.
        const std::size_t size = in.read_u32();
        Deserializer body = in.region(size, detail::kIsRecord<T>);
        detail::deserialize_body(body, value);
    }
}

template <class R>
void serialize_members(Serializer& out, const R& record) {
    static_assert(is_plain_record<R>::value, "serialize_members takes a plain record");
    // Members go in declaration order, each with its own encoding, and the record itself gets no
    // length.
    record.for_each_member([&](const auto& member) { serialize(out, member); });
}

template <class R>
void deserialize_members(Deserializer& in, R& record) {
    static_assert(is_plain_record<R>::value, "deserialize_members takes a plain record");
    record.for_each_member([&](auto& member) { deserialize(in, member); });
}

template <class... T>
std::vector<std::uint8_t> encode(const T&... values) {
    Serializer out;
    (serialize(out, values), ...);
    return out.take();
}

}  // namespace px::com::someip::serialization

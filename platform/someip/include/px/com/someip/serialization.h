// SOME/IP serialization: big-endian numbers, a 4-byte length before every string, vector,
// fixed-size array and map, plain records with or without a 4-byte length before their members,
// and the tag-length-value records of the vehicle services.
//
// Every read checks the bytes that are really there first. Reading past the end of the data
// throws std::out_of_range(kReadBeyondEnd); reading past the end of a record whose length the
// sender gave throws std::out_of_range(kRecordTooSmall).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace px::com::someip::serialization {

inline constexpr const char* kReadBeyondEnd = "Read beyond the end of the data buffer";
inline constexpr const char* kRecordTooSmall =
    "Violation of [PRS_SOMEIP_00900]: Record length given by sender is too small. This is "
    "possibly due to a mismatch between the data models of sender and receiver.";
inline constexpr const char* kInvalidWireType = "Invalid source tag wire type";
inline constexpr const char* kArrayLengthMismatch = "Array length does not match its fixed size";

// Appends encoded values to a byte vector.
class Serializer {
  public:
    Serializer() = default;

    void write_u8(std::uint8_t value);
    void write_u16(std::uint16_t value);
    void write_u32(std::uint32_t value);
    void write_u64(std::uint64_t value);
    void write_bytes(const std::uint8_t* data, std::size_t size);

    // A length placeholder of width 1, 2 or 4 bytes; end_length, given the same width, fills in
    // the number of bytes written since and throws std::length_error when it does not fit.
    std::size_t begin_length(std::size_t width = 4);
    void end_length(std::size_t mark, std::size_t width = 4);

    const std::vector<std::uint8_t>& data() const noexcept { return m_data; }
    std::vector<std::uint8_t> take() noexcept { return std::move(m_data); }
    std::size_t size() const noexcept { return m_data.size(); }
    void reserve(std::size_t size) { m_data.reserve(size); }

  private:
    std::vector<std::uint8_t> m_data;
};

// Reads encoded values from a byte range that it does not own.
class Deserializer {
  public:
    Deserializer(const std::uint8_t* data, std::size_t size) noexcept;
    explicit Deserializer(const std::vector<std::uint8_t>& data) noexcept;
    // The bytes must outlive the reader: a temporary vector would not.
    explicit Deserializer(std::vector<std::uint8_t>&&) = delete;

    std::uint8_t read_u8();
    std::uint16_t read_u16();
    std::uint32_t read_u32();
    std::uint64_t read_u64();
    // The next size bytes, without copying.
    const std::uint8_t* read_bytes(std::size_t size);
    std::uint16_t peek_u16() const;
    void skip(std::size_t size);

    // Takes the next size bytes as a region of their own and moves past them. Reads past the end
    // of a region made with record == true throw kRecordTooSmall, else kReadBeyondEnd. Taking
    // more bytes than remain is such a read: it throws what a read past this region throws, so
    // a member longer than its record is kRecordTooSmall.
    Deserializer region(std::size_t size, bool record = false);

    std::size_t remaining() const noexcept { return m_size - m_offset; }
    bool at_end() const noexcept { return m_offset == m_size; }

  private:
    void require(std::size_t size) const;

    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_offset{0};
    bool m_record{false};
};

// ---------------------------------------------------------------------------------------------
// Type classification used by the generic encoders below.
//
// A plain record (generated) declares `static constexpr bool someip_plain_record = true;` and
//   template <class F> void for_each_member(F&& f);        // f(member&) in declaration order
//   template <class F> void for_each_member(F&& f) const;  // f(const member&)
// It is encoded as a 4-byte length and its members.
//
// A tag-length-value record (generated) declares
//   static const std::vector<std::uint16_t>& get_tlv_tags();  // tag of each member, in order
//   template <class F> void visit_tlv_member(std::size_t index, F&& f);        // f(optional&)
//   template <class F> void visit_tlv_member(std::size_t index, F&& f) const;
// with every member a qm::com::optional. It is encoded as a 4-byte length and its present
// members, each a 2-byte tag and its value. The tag gives the wire type (bits 14..12) and the
// data id (bits 11..0): a number goes as 1, 2, 4 or 8 bytes (wire types 0..3), any other value
// as a length field of 4, 1, 2 or 4 bytes (wire types 4..7) and its content without its own
// length. Members are written with exactly the tags that get_tlv_tags() gives.
//
// Reading looks for the members in member order. A tag of an unknown data id is skipped; a tag
// of a later member leaves the members before it absent; a tag of an earlier member ends the
// record; bytes after the last member are skipped. A known data id with another wire type
// throws std::runtime_error(kInvalidWireType), except that any length-delimited wire type is
// taken for another. A member type that cannot have its tag's wire type throws
// std::logic_error, reading or writing.
// ---------------------------------------------------------------------------------------------

template <class T, class = void>
struct is_plain_record : std::false_type {};
template <class T>
struct is_plain_record<T, std::enable_if_t<T::someip_plain_record>> : std::true_type {};

template <class T, class = void>
struct is_tlv_record : std::false_type {};
template <class T>
struct is_tlv_record<T, std::void_t<decltype(T::get_tlv_tags())>> : std::true_type {};

// Encodes one value: numbers, bool, enumerations (as their underlying type), float and double
// (IEEE 754), std::string (4-byte length and the bytes as they are), std::vector and std::array
// (4-byte length in bytes, then the elements), std::map (4-byte length in bytes, then key and
// value of each entry), plain records and tag-length-value records.
template <class T>
void serialize(Serializer& out, const T& value);

// Decodes one value of the same encodings; replaces the whole target. A std::array whose
// length is not its size throws std::out_of_range(kArrayLengthMismatch).
template <class T>
void deserialize(Deserializer& in, T& value);

// The members of a plain record without the record's length: the payload of method results and
// of requests.
template <class R>
void serialize_members(Serializer& out, const R& record);
template <class R>
void deserialize_members(Deserializer& in, R& record);

// Encodes a whole payload: each value in order, nothing around them.
template <class... T>
std::vector<std::uint8_t> encode(const T&... values);

}  // namespace px::com::someip::serialization

#include "px/com/someip/detail/serialization_impl.h"

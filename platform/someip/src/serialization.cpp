/*
 * Converts values to and from big-endian bytes for SOME/IP payloads. Serializer appends to its own
 * vector m_data. begin_length and end_length reserve a length field before a nested part and fill
 * it in once that part is written, so they must be called in pairs with the same width.
 * Deserializer reads from a buffer it does not copy, advancing m_offset only after require has
 * checked the read, and region hands out a sub-reader over the next bytes. The detail helpers find
 * and skip tagged record members by the data identifier and wire type in their tags.
 */
#include "px/com/someip/serialization.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace px::com::someip::serialization {

namespace {

// Only 1, 2 and 4 byte length fields exist; begin_length and end_length both refuse any other
// width.
void check_length_width(std::size_t width) {
    if (width != 1 && width != 2 && width != 4) {
        throw std::invalid_argument("A length field is 1, 2 or 4 bytes wide, not " +
                                    std::to_string(width));
    }
}

// A message grows from nothing a few bytes at a time: its first buffer holds a common reply or
// notification whole, instead of growing through 1, 3, 6 ... bytes.
constexpr std::size_t kFirstCapacity = 64;

// Only the first reservation is made here; after that the vector's own growth takes over. A first
// write larger than 64 bytes reserves exactly its size.
void MakeRoom(std::vector<std::uint8_t>& data, std::size_t more) {
    if (data.capacity() == 0) {
        data.reserve(std::max(kFirstCapacity, more));
    }
}

}  // namespace

void Serializer::write_u8(std::uint8_t value) {
    MakeRoom(m_data, 1);
    m_data.push_back(value);
}

void Serializer::write_u16(std::uint16_t value) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value)};
    MakeRoom(m_data, sizeof bytes);
    m_data.insert(m_data.end(), bytes, bytes + sizeof bytes);
}

void Serializer::write_u32(std::uint32_t value) {
    const std::uint8_t bytes[] = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    MakeRoom(m_data, sizeof bytes);
    m_data.insert(m_data.end(), bytes, bytes + sizeof bytes);
}

void Serializer::write_u64(std::uint64_t value) {
    write_u32(static_cast<std::uint32_t>(value >> 32));
    write_u32(static_cast<std::uint32_t>(value));
}

void Serializer::write_bytes(const std::uint8_t* data, std::size_t size) {
    if (size != 0) {
        MakeRoom(m_data, size);
        m_data.insert(m_data.end(), data, data + size);
    }
}

// Appends width zero bytes as a placeholder and returns their offset, which end_length needs back
// together with the same width.
std::size_t Serializer::begin_length(std::size_t width) {
    check_length_width(width);
    MakeRoom(m_data, width);
    const std::size_t mark = m_data.size();
    m_data.resize(mark + width);
    return mark;
}

void Serializer::end_length(std::size_t mark, std::size_t width) {
    check_length_width(width);
    // A mark past the end, or with fewer than width bytes after it, cannot have come from
    // begin_length on this buffer.
    if (mark > m_data.size() || m_data.size() - mark < width) {
        throw std::logic_error("end_length without its begin_length");
    }
    // Counts only the bytes written after the placeholder; e.g. mark 10, width 2 and size 15 give
    // 3, stored as 0x00 0x03.
    const std::size_t length = m_data.size() - mark - width;
    const std::size_t bits = 8 * width;
    // When the field is as wide as size_t every length fits, and shifting by the full width of
    // size_t would be undefined, so the check is skipped.
    if (width < sizeof(std::size_t) && length >> bits != 0) {
        throw std::length_error("Length " + std::to_string(length) + " does not fit into " +
                                std::to_string(width) + " bytes");
    }
    for (std::size_t index = 0; index < width; ++index) {
        // Index 0 takes the highest byte, so the field is big-endian like the other writes.
        m_data[mark + index] = static_cast<std::uint8_t>(length >> (bits - 8 * (index + 1)));
    }
}

// The reader keeps only the pointer; the caller's buffer must outlive it and every pointer that
// read_bytes returns.
Deserializer::Deserializer(const std::uint8_t* data, std::size_t size) noexcept
    : m_data{data}, m_size{size} {}

Deserializer::Deserializer(const std::vector<std::uint8_t>& data) noexcept
    : Deserializer{data.data(), data.size()} {}

void Deserializer::require(std::size_t size) const {
    if (size > remaining()) {
        // A reader made by region with record set throws with kRecordTooSmall instead of
        // kReadBeyondEnd.
        throw std::out_of_range(m_record ? kRecordTooSmall : kReadBeyondEnd);
    }
}

std::uint8_t Deserializer::read_u8() {
    require(1);
    return m_data[m_offset++];
}

std::uint16_t Deserializer::read_u16() {
    // peek_u16 does the bounds check, so the offset moves only when the read succeeded.
    const std::uint16_t value = peek_u16();
    m_offset += 2;
    return value;
}

std::uint32_t Deserializer::read_u32() {
    const std::uint8_t* bytes = read_bytes(4);
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

std::uint64_t Deserializer::read_u64() {
    // Checked up front so that a short buffer throws before the first half advances the offset,
    // leaving the reader where it was.
    require(8);
    const std::uint64_t high = read_u32();
    return high << 32 | read_u32();
}

const std::uint8_t* Deserializer::read_bytes(std::size_t size) {
    require(size);
    // Points into the caller's buffer; no bytes are copied.
    const std::uint8_t* bytes = m_data + m_offset;
    m_offset += size;
    return bytes;
}

std::uint16_t Deserializer::peek_u16() const {
    require(2);
    return static_cast<std::uint16_t>(m_data[m_offset] << 8 | m_data[m_offset + 1]);
}

void Deserializer::skip(std::size_t size) {
    require(size);
    m_offset += size;
}

// The sub-reader starts at offset 0 over the next size bytes, and this reader moves past them
// whether or not the sub-reader reads them all.
Deserializer Deserializer::region(std::size_t size, bool record) {
    Deserializer part{read_bytes(size), size};
    part.m_record = record;
    return part;
}

namespace detail {

// Compares only the data_id of the tags; returns the index found, or tags.size() when the member
// is absent.
std::size_t find_tlv_member(const std::vector<std::uint16_t>& tags, std::size_t next,
                            std::uint16_t tag) noexcept {
    // Members mostly arrive in order: start with the one looked for.
    const std::uint16_t id = data_id(tag);
    for (std::size_t index = next; index < tags.size(); ++index) {
        if (data_id(tags[index]) == id) {
            return index;
        }
    }
    // Wraps round to the members before next; e.g. ids 1, 2, 3 with next 2, looking for id 1,
    // misses index 2 and then finds index 0.
    for (std::size_t index = 0; index < next && index < tags.size(); ++index) {
        if (data_id(tags[index]) == id) {
            return index;
        }
    }
    return tags.size();
}

void check_received_wire_type(unsigned expected, unsigned received) {
    // Two length-delimited types count as a match even when they differ, since both are read
    // through their length field.
    if (received != expected &&
        !(is_length_delimited_wire_type(expected) && is_length_delimited_wire_type(received))) {
        throw std::runtime_error(kInvalidWireType);
    }
}

std::size_t read_tlv_length(Deserializer& in, unsigned type) {
    // The width comes from the wire type; any width other than 1 or 2 reads 4 bytes.
    switch (length_field_size(type)) {
        case 1:
            return in.read_u8();
        case 2:
            return in.read_u16();
        default:
            return in.read_u32();
    }
}

void skip_tlv_member(Deserializer& in, unsigned type) {
    // The length field is read, and so consumed, before skip moves over the content it counts.
    in.skip(is_length_delimited_wire_type(type) ? read_tlv_length(in, type)
                                                : fixed_wire_size(type));
}

void throw_member_does_not_fit_tag(std::uint16_t tag) {
    // 80 bytes hold the fixed text and the four hex digits of a 16-bit tag with room to spare.
    char text[80];
    std::snprintf(text, sizeof text, "Record member does not fit the wire type of its tag 0x%04X",
                  static_cast<unsigned>(tag));
    throw std::logic_error(text);
}

}  // namespace detail

}  // namespace px::com::someip::serialization

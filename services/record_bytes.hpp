// Filling a generated record from a run of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace tavri::diag {

namespace detail {
template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};
}  // namespace detail

// Fills the members of a record in declaration order from consecutive bytes, starting at byte 0:
// an 8-bit number takes one byte, a 16-bit number two (the first is the high byte), a byte array
// as many bytes as it holds. So the record goes on the wire with the bytes in the order they
// came. Positions beyond the last byte become zero; no byte past the end is ever read.
template <class Record>
void FillFromBytes(Record& record, const std::vector<std::uint8_t>& bytes) {
    std::size_t next = 0;
    const auto take = [&bytes, &next]() -> std::uint8_t {
        const std::size_t index = next++;
        return index < bytes.size() ? bytes[index] : std::uint8_t{0};
    };
    record.for_each_member([&take](auto& member) {
        using Member = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<Member, std::uint8_t>) {
            member = take();
        } else if constexpr (std::is_same_v<Member, std::uint16_t>) {
            const auto high = take();
            const auto low = take();
            member = static_cast<std::uint16_t>((high << 8U) | low);
        } else {
            static_assert(detail::IsByteArray<Member>::value,
                          "records filled from bytes hold 8-bit, 16-bit numbers and byte arrays");
            for (auto& byte : member) {
                byte = take();
            }
        }
    });
}

}  // namespace tavri::diag

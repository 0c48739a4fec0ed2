// Records of the two SOME/IP shapes, written the way the generator writes them, for the
// serialization tests, the fuzz target and the benchmark. The tag-length-value ones mirror the
// clamp-control and immobilizer records; the plain ones the data-distribution request and reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qm/com/optional.h"

namespace tdia::test::someip {

namespace detail {

template <class Tuple, class F, std::size_t... I>
void VisitMember(const Tuple& members, std::size_t index, F& f, std::index_sequence<I...>) {
    ((index == I ? static_cast<void>(f(std::get<I>(members))) : static_cast<void>(0)), ...);
}

}  // namespace detail

// The visiting interface of a tag-length-value record over Derived::Members() (a std::tie of
// its optional members in member order); Derived supplies get_tlv_tags().
template <class Derived>
struct TlvMembers {
    template <class F>
    void visit_tlv_member(std::size_t index, F&& f) {
        const auto members = static_cast<Derived&>(*this).Members();
        detail::VisitMember(members, index, f,
                            std::make_index_sequence<std::tuple_size_v<decltype(members)>>{});
    }
    template <class F>
    void visit_tlv_member(std::size_t index, F&& f) const {
        const auto members = static_cast<const Derived&>(*this).Members();
        detail::VisitMember(members, index, f,
                            std::make_index_sequence<std::tuple_size_v<decltype(members)>>{});
    }
    friend bool operator==(const Derived& a, const Derived& b) {
        return a.Members() == b.Members();
    }
};

// The member interface of a plain record over Derived::Members().
template <class Derived>
struct PlainMembers {
    static constexpr bool someip_plain_record = true;

    template <class F>
    void for_each_member(F&& f) {
        std::apply([&](auto&... member) { (f(member), ...); },
                   static_cast<Derived&>(*this).Members());
    }
    template <class F>
    void for_each_member(F&& f) const {
        std::apply([&](auto&... member) { (f(member), ...); },
                   static_cast<const Derived&>(*this).Members());
    }
    friend bool operator==(const Derived& a, const Derived& b) {
        return a.Members() == b.Members();
    }
};

// Clamp state element: clampId (data id 0, wire type 2), clampState (data id 1, wire type 0).
struct Clamps : TlvMembers<Clamps> {
    qm::com::optional<std::uint32_t> clampId;
    qm::com::optional<bool> clampState;

    static const std::vector<std::uint16_t>& get_tlv_tags() {
        static const std::vector<std::uint16_t> tags{0x2000, 0x0001};
        return tags;
    }
    auto Members() { return std::tie(clampId, clampState); }
    auto Members() const { return std::tie(clampId, clampState); }
};

// Immobilizer information element: four 32-bit numbers and a flag around the vehicle
// identification number, which is length-delimited with a 4-byte length.
struct Info : TlvMembers<Info> {
    qm::com::optional<std::uint32_t> elementId;
    qm::com::optional<std::uint32_t> first;
    qm::com::optional<std::uint32_t> second;
    qm::com::optional<bool> flag;
    qm::com::optional<std::uint32_t> fourth;
    qm::com::optional<std::string> vin;

    static const std::vector<std::uint16_t>& get_tlv_tags() {
        static const std::vector<std::uint16_t> tags{0x2000, 0x2001, 0x2002,
                                                     0x0003, 0x2004, 0x7005};
        return tags;
    }
    auto Members() { return std::tie(elementId, first, second, flag, fourth, vin); }
    auto Members() const { return std::tie(elementId, first, second, flag, fourth, vin); }
};

// Length-delimited members with 1-, 2- and 4-byte length fields (wire types 5, 6 and 4) and an
// 8-byte number.
struct Labels : TlvMembers<Labels> {
    qm::com::optional<std::string> name;
    qm::com::optional<std::vector<std::uint8_t>> data;
    qm::com::optional<std::array<std::uint8_t, 4>> digest;
    qm::com::optional<std::uint64_t> stamp;

    static const std::vector<std::uint16_t>& get_tlv_tags() {
        static const std::vector<std::uint16_t> tags{0x5000, 0x6001, 0x4002, 0x3003};
        return tags;
    }
    auto Members() { return std::tie(name, data, digest, stamp); }
    auto Members() const { return std::tie(name, data, digest, stamp); }
};

enum class ReturnType : std::uint32_t { kSuccess = 0, kNotFound = 1, kBusy = 2, kFailed = 3 };

// The result of a data-value query: three numbers, a hash, the value bytes and a result code.
struct ValuesResult : PlainMembers<ValuesResult> {
    std::uint32_t first{0};
    std::uint32_t second{0};
    std::uint64_t hashvalue{0};
    std::uint32_t third{0};
    std::vector<std::uint8_t> diagnosticData;
    ReturnType diagReturnType{ReturnType::kSuccess};

    auto Members() {
        return std::tie(first, second, hashvalue, third, diagnosticData, diagReturnType);
    }
    auto Members() const {
        return std::tie(first, second, hashvalue, third, diagnosticData, diagReturnType);
    }
};

// A method's output: its one member is a record, which keeps its own length.
struct ValuesOutput : PlainMembers<ValuesOutput> {
    ValuesResult result;

    auto Members() { return std::tie(result); }
    auto Members() const { return std::tie(result); }
};

// The list of data identifiers a query asks for.
struct ListOfIds : PlainMembers<ListOfIds> {
    std::vector<std::uint64_t> ids;

    auto Members() { return std::tie(ids); }
    auto Members() const { return std::tie(ids); }
};

}  // namespace tdia::test::someip

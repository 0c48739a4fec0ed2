/*
 * Answers data identifier 0x0441 by reading "SWCO_List" afresh on every Read and letting
 * SoftwareCompositionList turn it into the partition's 8-byte numbers. The record is then padded
 * or cut to the partition's length and spread over the output: three fixed arrays first, then five
 * vectors. LayoutOf decides how many of those vectors get one slot before the next one takes the
 * rest. Either failed step refuses the Read through RefuseOutOfRange, and nothing is kept between
 * Reads.
 */
#include "services/software_composition_list_nr.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "config/software_identification.hpp"
#include "interfaces/provided/provided_service.hpp"
#include "services/software_composition_list.hpp"

namespace zul::services::diag::d_0441 {

namespace {

using Interface = DataIdentifier_SoftwareCompositionListNr;
using tavri::diag::LineOutput;
using tavri::diag::softwarecompositionlist::SoftwareCompositionList;
using tavri::tools::SoftwareIdentification;

const tavri::diag::ServiceLines kLines{Interface::service_id, LineOutput::kLog, LineOutput::kLog};
constexpr const char* kListKey = "SWCO_List";

// How much of the record a partition answers, and how many of the answer's vectors hold one
// slot each before the next vector takes the rest of it.
struct Layout {
    std::size_t length;
    std::size_t singleSlotVectors;
};

Layout LayoutOf(SoftwareIdentification::ePartitionName partition) {
    // The adaptive partition answers all 15 slots, the others the first five.
    return partition == SoftwareIdentification::ADAPTIVE ? Layout{120, 4} : Layout{40, 0};
}

// The answer: three 8-byte arrays, then the vectors, the vectors that the record does not reach
// staying empty.
Interface::Read::Output Split(const std::vector<std::uint8_t>& record, const Layout& layout) {
    Interface::Read::Output output;
    std::size_t next = 0;
    // Hands out the next count bytes and moves on. Both ends are clamped to the record, so once it
    // is used up every further call gives an empty vector rather than reading past the end.
    const auto take = [&record, &next](std::size_t count) {
        const std::size_t first = std::min(next, record.size());
        const std::size_t last = std::min(first + count, record.size());
        next = last;
        return std::vector<std::uint8_t>(record.begin() + static_cast<std::ptrdiff_t>(first),
                                         record.begin() + static_cast<std::ptrdiff_t>(last));
    };
    for (auto* slot : {&output.dataElement1, &output.dataElement2, &output.dataElement3}) {
        const auto bytes = take(slot->size());
        std::copy(bytes.begin(), bytes.end(), slot->begin());
    }
    const std::array<std::vector<std::uint8_t>*, 5> vectors{
        &output.dataElement4, &output.dataElement5, &output.dataElement6, &output.dataElement7,
        &output.dataElement8};
    // With the adaptive layout of 120 bytes, the arrays take 24, the first four vectors take 8
    // each, and the fifth takes the remaining 64, eight slots. With 40 bytes, index 0 is not below
    // 0, so the first vector takes the last 16 and the other four stay empty.
    for (std::size_t index = 0; index < vectors.size(); ++index) {
        *vectors[index] = take(index < layout.singleSlotVectors ? SoftwareCompositionList::kSlotSize
                                                                : record.size());
    }
    return output;
}

}  // namespace

DataIdentifier_SoftwareCompositionListNr_impl::DataIdentifier_SoftwareCompositionListNr_impl(
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_iface& reader)
    : DataIdentifier_SoftwareCompositionListNrSkeleton{tavri::diag::DefaultInstance<Interface>(),
                                                       tavri::diag::kParallelCalls},
      m_reader{reader} {
    kLines.Constructed();
}

DataIdentifier_SoftwareCompositionListNr_impl::~DataIdentifier_SoftwareCompositionListNr_impl() {
    kLines.Destroyed();
    StopOfferService();
}

qm::com::Future<void> DataIdentifier_SoftwareCompositionListNr_impl::Cancel(
    const px::dm::types::MetaInfoType&) {
    return kLines.Cancel();
}

qm::com::Future<Interface::Read::Output> DataIdentifier_SoftwareCompositionListNr_impl::Read(
    const px::dm::types::MetaInfoType&) {
    qm::com::Promise<Interface::Read::Output> promise;
    kLines.Reading();
    const auto refuse = [&promise](const char* text) {
        return tavri::diag::RefuseOutOfRange<Interface>(kLines, text, promise);
    };

    std::vector<ara::per::KvsType> list;
    if (!m_reader.GetDidKeyValue(kListKey, list)) {
        return refuse("Could not find SWCO_List in KVS file");
    }
    // The partition decides both which numbers GetSWCONumbers takes and the layout below; it is
    // read once so the two agree.
    const auto partition = SoftwareIdentification::GetPartitionName(m_reader);
    std::vector<std::uint8_t> record;
    if (!SoftwareCompositionList{}.GetSWCONumbers(list, partition, record)) {
        return refuse("Could not get elements from SWCO_List in KVS file");
    }
    const Layout layout = LayoutOf(partition);
    // Pads with zero bytes or cuts to the partition's length, so Split always sees 40 or 120
    // bytes; a 24-byte record in a non-adaptive partition gains 16 zero bytes.
    record.resize(layout.length, 0);
    promise.set_value(Split(record, layout));
    return promise.get_future();
}

}  // namespace zul::services::diag::d_0441

// Throughput of the SOME/IP serializer on a field value as the vehicle services send it: a
// vector of tag-length-value records with every member present.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "px/com/someip/serialization.h"
#include "support/someip_records.hpp"

namespace {

namespace ser = px::com::someip::serialization;
using tdia::test::someip::Info;

// Every member is set, so each record carries all of its fields on the wire. The VIN keeps 17
// characters: index 5 gives 100 + 5 = 105, so "WDB2030461A000105".
std::vector<Info> MakeInfos(std::size_t count) {
    std::vector<Info> infos(count);
    for (std::size_t index = 0; index < count; ++index) {
        const auto number = static_cast<std::uint32_t>(index);
        Info& info = infos[index];
        info.elementId = number;
        info.first = number * 3;
        info.second = ~number;
        info.flag = index % 2 == 0;
        info.fourth = 0x01000000U + number;
        std::string vin = "WDB2030461A000000";
        vin.replace(vin.size() - 3, 3, std::to_string(100 + index % 900));
        info.vin = vin;
    }
    return infos;
}

// The records are built once, before timing. The size of the last encoding drives the
// bytes-per-second figure and the wire_bytes counter.
void EncodeInfoVector(benchmark::State& state) {
    const auto infos = MakeInfos(static_cast<std::size_t>(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> wire = ser::encode(infos);
        size = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.counters["wire_bytes"] = static_cast<double>(size);
}

void DecodeInfoVector(benchmark::State& state) {
    const std::vector<std::uint8_t> wire =
        ser::encode(MakeInfos(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        // A fresh deserializer and vector on each iteration means allocation is timed along with
        // decoding.
        ser::Deserializer in{wire};
        std::vector<Info> infos;
        ser::deserialize(in, infos);
        benchmark::DoNotOptimize(infos.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
    state.counters["wire_bytes"] = static_cast<double>(wire.size());
}

// The argument becomes state.range(0), so each benchmark works on 100 records.
BENCHMARK(EncodeInfoVector)->Arg(100);
BENCHMARK(DecodeInfoVector)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

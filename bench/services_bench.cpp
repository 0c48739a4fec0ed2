// A Read of data identifier 0xF1B4 (a store read under the service's lock) beside a Read of
// 0x0448 (no store access), both through generated proxies on the in-process transport; then the
// latency distribution of 0xF1B4 with 16 callers at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/latency.hpp"
#include "bench/run.hpp"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "px/com/runtime/component_singleton.h"
#include "services/identification_data_identifiers.hpp"
#include "services/programming_preconditions_did.hpp"
#include "support/process.hpp"

namespace {

namespace f1b4 = zul::services::diag::d_f1b4;
namespace d0448 = zul::services::diag::d_0448;

// The services under measurement, with a store and a runtime of their own.
struct Bench {
    Bench() {
        store.Write(
            "Sarvik_Kvs.json",
            R"({"TechnicalSpecificationsVersion": {"$binary": "0102030405060708090a0b0c0d0e0f101112131415161718191a"}})");
        ::setenv("TDIA_PER_DIR", store.Path().c_str(), 1);
        reader = std::make_unique<tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl>();
        technicalSpecifications =
            std::make_unique<f1b4::DataIdentifier_TechnicalSpecificationsVersion_impl>(*reader);
        preconditions = std::make_unique<d0448::DataIdentifier_ProgrammingPreconditions_impl>();
        technicalSpecifications->OfferService();
        preconditions->OfferService();
        technicalSpecificationsProxy =
            std::make_unique<f1b4::proxy::DataIdentifier_TechnicalSpecificationsVersionProxy>(
                f1b4::proxy::DataIdentifier_TechnicalSpecificationsVersionProxy::FindService(
                    qm::com::runtime::Instance_id{"1"})
                    .front());
        preconditionsProxy =
            std::make_unique<d0448::proxy::DataIdentifier_ProgrammingPreconditionsProxy>(
                d0448::proxy::DataIdentifier_ProgrammingPreconditionsProxy::FindService(
                    qm::com::runtime::Instance_id{"1"})
                    .front());
    }

    tdia::test::TempDir store;
    px::com::runtime::Component_singleton runtime{false, ""};
    std::unique_ptr<tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl> reader;
    std::unique_ptr<f1b4::DataIdentifier_TechnicalSpecificationsVersion_impl>
        technicalSpecifications;
    std::unique_ptr<d0448::DataIdentifier_ProgrammingPreconditions_impl> preconditions;
    std::unique_ptr<f1b4::proxy::DataIdentifier_TechnicalSpecificationsVersionProxy>
        technicalSpecificationsProxy;
    std::unique_ptr<d0448::proxy::DataIdentifier_ProgrammingPreconditionsProxy> preconditionsProxy;
};

Bench& TheBench() {
    static Bench bench;
    return bench;
}

void ReadF1B4(benchmark::State& state) {
    auto& proxy = *TheBench().technicalSpecificationsProxy;
    for (auto _ : state) {
        benchmark::DoNotOptimize(proxy.Read({}).get());
    }
}
BENCHMARK(ReadF1B4)->UseRealTime();

void Read0448(benchmark::State& state) {
    auto& proxy = *TheBench().preconditionsProxy;
    for (auto _ : state) {
        benchmark::DoNotOptimize(proxy.Read({}).get());
    }
}
BENCHMARK(Read0448)->UseRealTime();

// The store read that 0xF1B4 makes on every Read, alone.
void StoreRead(benchmark::State& state) {
    auto& reader = *TheBench().reader;
    std::vector<std::uint8_t> value;
    for (auto _ : state) {
        benchmark::DoNotOptimize(reader.GetDidKeyValue("TechnicalSpecificationsVersion", value));
    }
}
BENCHMARK(StoreRead);

// Sixteen callers read 0xF1B4 at once, each a fixed number of times; every call's latency counts.
void ConcurrentLatency() {
    constexpr int kCallers = 16;
    constexpr int kCallsEach = 2000;
    auto& proxy = *TheBench().technicalSpecificationsProxy;
    const auto latencies =
        tdia::bench::ConcurrentLatencies(kCallers, kCallsEach, [&proxy] { proxy.Read({}).get(); });
    std::fprintf(
        stderr,
        "0xF1B4 Read, %d concurrent callers x %d calls: p50 %.1f us, p99 %.1f us, max %.1f us\n",
        kCallers, kCallsEach, latencies.p50, latencies.p99, latencies.max);
}

}  // namespace

int main(int argc, char** argv) {
    return tdia::bench::RunToStandardError(argc, argv, ConcurrentLatency);
}

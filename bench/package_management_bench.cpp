// A Read of data identifier 0x01AF through its generated proxy on the in-process transport, with
// 15 stored compositions that a package manager in a peer process lists among the executables of
// three clusters (each Read asks it four times: the clusters, then each cluster's executables).
// The latency of 1000 Reads one after the other, then of 16 callers at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/peer_waits.hpp"
#include "ara/per/key_value_storage.h"
#include "bench/latency.hpp"
#include "bench/run.hpp"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "peer/package_manager.hpp"
#include "px/com/runtime/component_singleton.h"
#include "services/software_composition_list_identification.hpp"
#include "support/process.hpp"

namespace {

namespace d01af = zul::services::diag::d_01af;
using ara::per::KvsType;
using tdia::peer::PackageManager;

constexpr int kEntries = 15;

KvsType Keyed(const std::string& key, KvsType value) {
    value.SetKey(key);
    return value;
}

// The adaptive partition's store with 15 compositions, and a package manager listing them all.
struct Bench {
    Bench() {
        store.Write("Sarvik_Kvs.json",
                    R"({"PARTITION_NAME": "AO", "SWCO_Version": {"$binary": "07"}})");
        ::setenv("TDIA_PER_DIR", store.Path().c_str(), 1);
        std::vector<KvsType> list;
        std::vector<PackageManager::Cluster> clusters{
            {"Connectivity", "1.0.0", {}}, {"Tolvane", "3.12.0", {}}, {"Vehicle", "7.0.5", {}}};
        for (int index = 0; index < kEntries; ++index) {
            const std::string name = "Exe" + std::to_string(index) + "__OKAN1_Bench_Exe";
            list.push_back(Keyed(
                name, KvsType::Array({Keyed("SWCO_number", KvsType::Binary({0x01, 0x02, 0x03})),
                                      Keyed("ZUSystemNameOrEngineType", KvsType{"BENCH"}),
                                      Keyed("VendorID", KvsType::Binary({0x00, 0x17})),
                                      Keyed("ZUSparePartNumber", KvsType{"8712345-01"})})));
            clusters[static_cast<std::size_t>(index) % clusters.size()].executables.push_back(
                PackageManager::Executable(name, "1.2." + std::to_string(index)));
        }
        // Values set are seen by the readers of the store while this handle of it lives.
        writer = std::make_unique<ara::per::KeyValueStorage>("Sarvik_Kvs");
        writer->SetValue("SWCO_List", KvsType::Array(list));
        packageManager.SetClusters(clusters);
        reader = std::make_unique<tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl>();
        identification =
            std::make_unique<d01af::DataIdentifier_SoftwareCompositionListIdentification_impl>(
                *reader, waits);
        identification->OfferService();
        proxy = std::make_unique<
            d01af::proxy::DataIdentifier_SoftwareCompositionListIdentificationProxy>(
            d01af::proxy::DataIdentifier_SoftwareCompositionListIdentificationProxy::FindService(
                qm::com::runtime::Instance_id{"1"})
                .front());
        const auto answer = proxy->Read({}).get();
        if (answer.dataElement2[1] != kEntries ||
            answer.dataElement3.size() !=
                kEntries *
                    d01af::DataIdentifier_SoftwareCompositionListIdentification_impl::kEntrySize) {
            throw std::runtime_error("0x01AF does not answer the 15 entries");
        }
    }
    ~Bench() { waits.Stop(); }

    tdia::test::TempDir store;
    px::com::runtime::Component_singleton runtime{false, ""};
    PackageManager packageManager;
    tavri::tools::PeerWaits waits;
    std::unique_ptr<ara::per::KeyValueStorage> writer;
    std::unique_ptr<tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl> reader;
    std::unique_ptr<d01af::DataIdentifier_SoftwareCompositionListIdentification_impl>
        identification;
    std::unique_ptr<d01af::proxy::DataIdentifier_SoftwareCompositionListIdentificationProxy> proxy;
};

Bench& TheBench() {
    static Bench bench;
    return bench;
}

void Read01AF(benchmark::State& state) {
    auto& proxy = *TheBench().proxy;
    for (auto _ : state) {
        benchmark::DoNotOptimize(proxy.Read({}).get());
    }
}
BENCHMARK(Read01AF)->UseRealTime();

// 1000 Reads one after the other, then 16 callers reading at once.
void Latencies() {
    auto& proxy = *TheBench().proxy;
    const auto read = [&proxy] { proxy.Read({}).get(); };
    const auto single = tdia::bench::ConcurrentLatencies(1, 1000, read);
    std::fprintf(
        stderr,
        "0x01AF Read, 15 entries, 1 caller x 1000 calls: p50 %.1f us, p99 %.1f us, max %.1f us\n",
        single.p50, single.p99, single.max);
    constexpr int kCallers = 16;
    constexpr int kCallsEach = 200;
    const auto concurrent = tdia::bench::ConcurrentLatencies(kCallers, kCallsEach, read);
    std::fprintf(stderr,
                 "0x01AF Read, 15 entries, %d concurrent callers x %d calls: p50 %.1f us, p99 %.1f "
                 "us, max %.1f us\n",
                 kCallers, kCallsEach, concurrent.p50, concurrent.p99, concurrent.max);
}

}  // namespace

int main(int argc, char** argv) {
    return tdia::bench::RunToStandardError(argc, argv, Latencies);
}

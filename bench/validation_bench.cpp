// Service validation through the generated proxy on the in-process transport, with the OBD
// driving-cycle flag set: a request 28 03, which reads the cached velocity condition without a
// lock, and a request 10 02, which asks the programming pre-condition service (in a peer process,
// answering at once) under the preconditions' mutex. Then the latency distribution of each with
// 16 callers at once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/latency.hpp"
#include "px/com/runtime/component_singleton.h"
#include "services/service_validation.hpp"
#include "state/preconditions_support.hpp"
#include "state/vehicle_peers.hpp"
#include "support/wait.hpp"

namespace {

using px::dm::servicevalidation::ServiceValidation;
using px::dm::servicevalidation::proxy::ServiceValidationProxy;

const std::vector<std::uint8_t> kCommunicationControl{0x28, 0x03};
const std::vector<std::uint8_t> kProgrammingSession{0x10, 0x02};

// Validation over the real preconditions, with every consumed service offered by a peer process
// and no vehicle data (every condition met).
struct Bench {
    Bench() {
        peers.OfferAll();
        preconditions = std::make_shared<tavri::diag::ProgrammingPreconditionsImpl>();
        if (!tdia::test::WaitUntil([this] {
                preconditions->GetProgPrecond();
                return peers.precondition.Calls() > 0;
            })) {
            throw std::runtime_error("the pre-condition service was not found");
        }
        validation =
            std::make_unique<tavri::servicevalidation::ServiceValidationImpl>(preconditions, obd);
        validation->OfferService();
        proxy = std::make_unique<ServiceValidationProxy>(
            ServiceValidationProxy::FindService(
                qm::com::runtime::Instance_id{ServiceValidation::default_instance})
                .front());
    }

    px::com::runtime::Component_singleton runtime{false, ""};
    tdia::test::VehiclePeers peers;
    tdia::test::ObdFlag obd{true};
    std::shared_ptr<tavri::diag::ProgrammingPreconditionsImpl> preconditions;
    std::unique_ptr<tavri::servicevalidation::ServiceValidationImpl> validation;
    std::unique_ptr<ServiceValidationProxy> proxy;
};

Bench& TheBench() {
    static Bench bench;
    return bench;
}

void Validate(const std::vector<std::uint8_t>& request) {
    TheBench().proxy->Validate(request, {}).get();
}

void Validate28_03(benchmark::State& state) {
    for (auto _ : state) {
        Validate(kCommunicationControl);
    }
}
BENCHMARK(Validate28_03)->UseRealTime();

void Validate10_02(benchmark::State& state) {
    for (auto _ : state) {
        Validate(kProgrammingSession);
    }
}
BENCHMARK(Validate10_02)->UseRealTime();

void ReportConcurrentLatency(const char* name, const std::vector<std::uint8_t>& request) {
    constexpr int kCallers = 16;
    constexpr int kCallsEach = 1000;
    const auto latencies =
        tdia::bench::ConcurrentLatencies(kCallers, kCallsEach, [&request] { Validate(request); });
    std::fprintf(stderr,
                 "Validate %s, %d concurrent callers x %d calls: p50 %.1f us, p99 %.1f us, max "
                 "%.1f us\n",
                 name, kCallers, kCallsEach, latencies.p50, latencies.p99, latencies.max);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    ReportConcurrentLatency("28 03", kCommunicationControl);
    ReportConcurrentLatency("10 02", kProgrammingSession);
    return 0;
}

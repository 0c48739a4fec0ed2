// From a new hash in the data-distribution service to the listener of the data identifier
// called with the new bytes: the service in a peer process on the in-process transport, the
// client as the application builds it, 1000 changes one after the other.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "ara/log/logging.h"
#include "config/ecudiag_kvsdb_parser_impl.hpp"
#include "support/data_distribution_setup.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kDid = 0x04FE;
constexpr int kChanges = 1000;

// The bytes of change number `change`: three bytes, each change different from the one before.
tdia::test::Bytes BytesOf(int change) {
    return {static_cast<std::uint8_t>(change), static_cast<std::uint8_t>(change >> 8), 0x5A};
}

}  // namespace

int main() {
    px::com::runtime::Component_singleton runtime{false, ""};
    tdia::test::MappingStore store{std::vector<std::uint64_t>{1, kDid}};
    tavri::diag::ecudiag_kvsdb_parser::ecudiag_kvsdb_parser_impl reader;
    tdia::test::DataDistributionPeer peer;
    peer->SetValue(kDid, BytesOf(-1));
    tdia::test::Datadistribution_proxy_impl client{reader};

    std::mutex mutex;
    std::condition_variable changed;
    tdia::test::Bytes last;
    client.addListenerForDIDUpdate(kDid, [&](std::uint64_t, tdia::test::Bytes& bytes) {
        {
            std::lock_guard<std::mutex> lock{mutex};
            last = bytes;
        }
        changed.notify_all();
    });
    const auto waitFor = [&](const tdia::test::Bytes& bytes) {
        std::unique_lock<std::mutex> lock{mutex};
        return changed.wait_for(lock, std::chrono::seconds{10}, [&] { return last == bytes; });
    };
    if (!waitFor(BytesOf(-1))) {
        std::fprintf(stderr, "the first value did not arrive\n");
        return 1;
    }

    std::vector<double> latencies;
    latencies.reserve(kChanges);
    for (int change = 0; change < kChanges; ++change) {
        const auto bytes = BytesOf(change);
        peer->SetValue(kDid, bytes);
        const auto start = Clock::now();
        peer->SetHashes({{1, static_cast<std::uint64_t>(change) + 1}});
        if (!waitFor(bytes)) {
            std::fprintf(stderr, "change %d did not arrive\n", change);
            return 1;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double fraction) {
        return latencies[static_cast<std::size_t>(fraction * static_cast<double>(kChanges - 1))];
    };
    std::printf(
        "hash change -> listener with the new bytes, %d changes: median %.1f us, p99 %.1f us, "
        "max %.1f us\n",
        kChanges, at(0.5), at(0.99), latencies.back());
    return 0;
}

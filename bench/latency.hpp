// The latency distribution of calls that several callers make at the same time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace tdia::bench {

// A duration in milliseconds, fractions kept.
inline double Milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The median of the values; 0 for none.
inline double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Latencies {
    double p50;  // microseconds
    double p99;
    double max;
    double rate;  // calls per second, every caller's together
};

// Each of `callers` threads makes `callsEach` calls at once, with the call that makeCall(caller)
// gives it (on a connection of its own, say); every call's latency counts.
template <class MakeCall>
Latencies ConcurrentLatenciesEach(int callers, int callsEach, MakeCall makeCall) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(callers));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int caller = 0; caller < callers; ++caller) {
        threads.emplace_back([&latencies, &makeCall, callsEach, caller] {
            auto call = makeCall(caller);
            auto& mine = latencies[static_cast<std::size_t>(caller)];
            mine.reserve(static_cast<std::size_t>(callsEach));
            for (int made = 0; made < callsEach; ++made) {
                const auto begin = Clock::now();
                call();
                mine.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& mine : latencies) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    const auto at = [&all](double fraction) {
        return all[static_cast<std::size_t>(fraction * static_cast<double>(all.size() - 1))];
    };
    return Latencies{at(0.50), at(0.99), all.back(), static_cast<double>(all.size()) / seconds};
}

// The same with one call that every caller makes.
inline Latencies ConcurrentLatencies(int callers, int callsEach,
                                     const std::function<void()>& call) {
    return ConcurrentLatenciesEach(callers, callsEach,
                                   [&call](int) { return [&call] { call(); }; });
}

}  // namespace tdia::bench

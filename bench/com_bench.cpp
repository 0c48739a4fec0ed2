// A method round trip through the binding (proxy call, request encoded, handler on the server
// pool, reply encoded and decoded for the caller) beside the bare cost of handing a value from
// one Boost.Asio pool to another and back to the caller with a promise.
#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "comtest/Calculator.h"
#include "px/com/runtime/component_singleton.h"

namespace {

using comtest::Calculator;

class Calculator_impl : public comtest::skeleton::CalculatorSkeleton {
  public:
    Calculator_impl()
        : CalculatorSkeleton{qm::com::runtime::Instance_id{"1"},
                             px::com::Method_call_processing_mode::kEvent} {
        Level.Update(0);
        Names.Update({});
    }
    ~Calculator_impl() override { StopOfferService(); }
    qm::com::Future<Calculator::Add::Output> Add(std::uint32_t a, std::uint32_t b) override {
        qm::com::Promise<Calculator::Add::Output> promise;
        promise.set_value(Calculator::Add::Output{a + b});
        return promise.get_future();
    }
};

void BareAsioHandoff(benchmark::State& state) {
    boost::asio::thread_pool server{8};
    boost::asio::thread_pool client{4};
    std::uint32_t value = 0;
    for (auto _ : state) {
        std::promise<std::uint32_t> promise;
        auto result = promise.get_future();
        boost::asio::post(server, [&, value] {
            boost::asio::post(client, [&promise, value] { promise.set_value(value + 1); });
        });
        value = result.get();
    }
    benchmark::DoNotOptimize(value);
    server.join();
    client.join();
}
BENCHMARK(BareAsioHandoff)->UseRealTime();

// The caller hands a value to one pool, which answers through the promise directly.
void BareAsioOneHop(benchmark::State& state) {
    boost::asio::thread_pool server{8};
    std::uint32_t value = 0;
    for (auto _ : state) {
        std::promise<std::uint32_t> promise;
        auto result = promise.get_future();
        boost::asio::post(server, [&promise, value] { promise.set_value(value + 1); });
        value = result.get();
    }
    benchmark::DoNotOptimize(value);
    server.join();
}
BENCHMARK(BareAsioOneHop)->UseRealTime();

void MethodRoundTrip(benchmark::State& state) {
    px::com::runtime::Component_singleton runtime{false, ""};
    Calculator_impl service;
    service.OfferService();
    comtest::proxy::CalculatorProxy proxy{
        comtest::proxy::CalculatorProxy::FindService(qm::com::runtime::Instance_id{"1"}).front()};
    std::uint32_t value = 0;
    for (auto _ : state) {
        value = proxy.Add(value, 1).get().dataElement1;
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(MethodRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

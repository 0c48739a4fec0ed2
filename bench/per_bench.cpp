// Opening a store of many keys. The first storage of a database reads the whole file and builds
// every value, so this is what the application's start-up pays for the size of its store.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ara/per/key_value_storage.h"
#include "support/process.hpp"

namespace {

// A store of the given number of keys, a third each binary, string and an object of two items.
std::string StoreOfKeys(std::int64_t keys) {
    std::string json = "{\n";
    for (std::int64_t key = 0; key < keys; ++key) {
        const auto name = "\"Key_" + std::to_string(key) + "\": ";
        switch (key % 3) {
            case 0:
                json += name + R"({"$binary": "01 02 03 04 05"})";
                break;
            case 1:
                json += name + R"("text of a key")";
                break;
            default:
                json += name + R"({"SWCO_number": {"$binary": "1234"}, "VendorID": [1, 2]})";
                break;
        }
        json += key + 1 < keys ? ",\n" : "\n";
    }
    return json + "}\n";
}

void BM_OpenStore(benchmark::State& state) {
    tdia::test::TempDir dir;
    dir.Write("Store.json", StoreOfKeys(state.range(0)));
    ::setenv("TDIA_PER_DIR", dir.Path().c_str(), 1);
    for (auto _ : state) {
        // The content is shared while a storage of the database is open, so each pass reads the
        // file again.
        ara::per::KeyValueStorage store{"Store"};
        if (!store.HasKey("Key_0")) {
            state.SkipWithError("the store was not read");
            break;
        }
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OpenStore)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();

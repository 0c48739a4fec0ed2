#!/usr/bin/env bash
# Builds the system and its tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test; then builds with ThreadSanitizer and runs the concurrency tests again; last, fuzzes
# the decoders for a bounded number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

build() {  # build <dir> <sanitizers>
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDIA_WERROR=ON \
        -DTDIA_SANITIZE="$2" -DTDIA_BUILD_BENCHMARKS=OFF > /dev/null
  cmake --build "$1" -j"$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build-asan address,undefined
(cd build-asan && ctest -j"$jobs" --output-on-failure)

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build build-tsan thread
(cd build-tsan && ctest -j"$jobs" --output-on-failure -R 'Concurren|Stress|Parallel|Overlap')

# Fuzz the decoders with clang's libFuzzer for a bounded number of inputs, starting from the
# committed seeds; new inputs go to the build directory, never into the source tree.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDIA_WERROR=ON \
      -DTDIA_FUZZ=ON -DTDIA_BUILD_TESTS=OFF -DTDIA_BUILD_BENCHMARKS=OFF > /dev/null
fuzz_targets=(someip_fuzz interfaces_fuzz frames_fuzz control_fuzz)
cmake --build build-fuzz -j"$jobs" --target "${fuzz_targets[@]}"
for target in "${fuzz_targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  "build-fuzz/tests/fuzz/$target" -runs=300000 -max_len=512 \
    "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"
done

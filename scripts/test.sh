#!/usr/bin/env bash
# Builds the system and its tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test; then builds with ThreadSanitizer and runs the concurrency tests again.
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

#!/usr/bin/env bash
# Checks the formatting of every C++ source; builds the system and its tests with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test (the installed tree among
# them); then builds the Debian package and checks it; then builds the concurrency
# tests (CTest label "concurrency") with ThreadSanitizer and runs them again; last, fuzzes the
# decoders for a bounded number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

# Vendored third-party code keeps its own style.
git ls-files -z '*.cpp' '*.hpp' '*.h' ':!:third_party/**' | xargs -0 clang-format --dry-run -Werror

# vsomeip is built once, without sanitizers, into build-vsomeip, which the sanitizer builds and the
# package build all link.
# The sanitizer builds optimise lightly and keep only line tables: on two cores code generation and
# full debug information took most of the time, and the reports still name file and line. They
# are compiled by clang, which builds them in half the time GCC takes; the package's Release build
# below stays with GCC, so both compilers' warnings are errors.
build() {  # build <dir> <sanitizers> [<target>...]: every target when none is named
  local dir=$1 sanitizers=$2 targets=()
  shift 2
  [ $# -eq 0 ] || targets=(--target "$@")
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDIA_WERROR=ON \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DTDIA_SANITIZE="$sanitizers" -DTDIA_BUILD_BENCHMARKS=OFF \
        -DTDIA_VSOMEIP_DIR="$PWD/build-vsomeip" > /dev/null
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
build build-asan address,undefined
(cd build-asan && ctest -j"$jobs" --output-on-failure)

# The Debian package, from a Release build without sanitizers of only the packaged binaries;
# its files and dependencies are checked, and on CI (TDIA_TEST_PACKAGE_INSTALL=1, as root) it is
# installed, upgraded, removed and purged with dpkg in containers that boot systemd on a
# copy-on-write view of the machine's root.
cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DTDIA_WERROR=ON -DTDIA_BUILD_BENCHMARKS=OFF \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DTDIA_VSOMEIP_DIR="$PWD/build-vsomeip" > /dev/null
cmake --build build-deb -j"$jobs" --target tdia tdia_dm tdia_peer_cli
rm -f build-deb/tdia_*.deb
(cd build-deb && cpack -G DEB > /dev/null)
tests/install/package_test.sh build-deb/tdia_*.deb \
  ${TDIA_TEST_PACKAGE_INSTALL:+--install}

# The standard library is not instrumented: its known false reports are suppressed there.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
build build-tsan thread concurrency_tests
(cd build-tsan && ctest -j"$jobs" --output-on-failure -L concurrency)

# Fuzz the decoders with clang's libFuzzer for a bounded number of inputs, starting from the
# committed seeds; new inputs go to the build directory, never into the source tree.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTDIA_WERROR=ON \
      -DTDIA_FUZZ=ON -DTDIA_BUILD_TESTS=OFF -DTDIA_BUILD_BENCHMARKS=OFF > /dev/null
fuzz_targets=(someip_fuzz interfaces_fuzz frames_fuzz control_fuzz doip_fuzz uds_fuzz
              deployment_fuzz)
cmake --build build-fuzz -j"$jobs" --target "${fuzz_targets[@]}"
for target in "${fuzz_targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$target"
  "build-fuzz/tests/fuzz/$target" -runs=300000 -max_len=512 \
    "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target"
done

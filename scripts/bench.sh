#!/usr/bin/env bash
# Builds optimised and prints the figures of the real binary and the benchmarks.
#   scripts/bench.sh [--runs 20] [--loaded-stops 100] [--cpu C] [--idle-seconds 60] [--frame-seconds 300]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build-release -j"$(nproc)"
build-release/bench/process_figures "$@"
build-release/bench/kn_frame_lateness "$@"

#!/usr/bin/env bash
# Builds the application and runs it with the example store, logging to the console as well as
# to DLT. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTDIA_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build -j"$(nproc)" --target tdia
export TDIA_PER_DIR="${TDIA_PER_DIR:-$PWD/example/store}"
export TDIA_LOG_CONSOLE="${TDIA_LOG_CONSOLE:-info}"
exec build/app/tdia

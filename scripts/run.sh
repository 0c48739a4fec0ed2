#!/usr/bin/env bash
# Builds the application and the Diagnostic Manager and runs them with the example store, logging
# to the console as well as to DLT. Stop them with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTDIA_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build -j"$(nproc)" --target tdia tdia_dm
export TDIA_PER_DIR="${TDIA_PER_DIR:-$PWD/example/store}"
export TDIA_LOG_CONSOLE="${TDIA_LOG_CONSOLE:-info}"
# The Diagnostic Manager beside the application: a tester reaches both over DoIP, by default at
# every address on port 13400 (TDIA_DOIP_ADDRESS, TDIA_DOIP_PORT). A stop reaches both.
build/platform/dm/tdia-dm &
dm=$!
build/app/tdia &
app=$!
trap 'kill -TERM "$app" "$dm" 2>/dev/null || true' INT TERM
wait "$app" || true  # a stop signal cuts this wait short; the next one waits for the end
status=0
wait "$app" || status=$?
kill -TERM "$dm" 2>/dev/null || true
wait "$dm" || true
exit "$status"

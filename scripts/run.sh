#!/usr/bin/env bash
# Builds the application and runs it with the example store. Standard output carries the
# application's own lines only; installing and building go to build/run.log (its end is shown on
# standard error when they fail). Log messages of level warn and above are mirrored on standard
# error (TDIA_LOG_CONSOLE chooses another level, "off" none). Stop it with Ctrl-C or SIGTERM.
#
#   scripts/run.sh [--jobs N]        (or TDIA_JOBS=N; default: half the cores)
#
# It prints the runtime directory on standard error: tdia-peer and the other tools reach the
# application through it (TDIA_COM_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-settings.sh

jobs=$(tdia_jobs "$@")
log=build/run.log
mkdir -p build
# The processes to start, in order: each is a target of the build and the binary it makes.
targets=(tdia)
binaries=(build/app/tdia)

if ! { scripts/install-deps.sh &&
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTDIA_BUILD_BENCHMARKS=OFF &&
  cmake --build build -j"$jobs" --target "${targets[@]}" tdia_peer_cli; } > "$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "run.sh: the build failed; the whole output is in $log" >&2
  exit 1
fi

export TDIA_PER_DIR="${TDIA_PER_DIR:-$PWD/example/store}"
export TDIA_LOG_CONSOLE="${TDIA_LOG_CONSOLE:-warn}"
export TDIA_COM_DIR="${TDIA_COM_DIR:-$(tdia_com_dir)}"
echo "run.sh: runtime directory $TDIA_COM_DIR (TDIA_COM_DIR); tools: build/tests/peer/tdia-peer" >&2

if [ "${#binaries[@]}" -eq 1 ]; then
  exec "${binaries[0]}"
fi
# Several processes: each started in order, all stopped together.
pids=()
trap 'kill -TERM "${pids[@]}" 2> /dev/null || true' INT TERM
for binary in "${binaries[@]}"; do
  "$binary" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=$?
done
exit "$status"

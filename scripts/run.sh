#!/usr/bin/env bash
# Builds the application and the Diagnostic Manager and runs them with the example store.
# Standard output carries the application's own lines only; installing and building go to
# build/run.log (its end is shown on standard error when they fail), the Diagnostic Manager's
# lines go to standard error. Log messages of level warn and above are mirrored on standard error
# (TDIA_LOG_CONSOLE chooses another level, "off" none). Stop them with Ctrl-C or SIGTERM.
#
#   scripts/run.sh [--jobs N] [--file PATH=SOURCE]...
#
# --jobs N (or TDIA_JOBS=N): build jobs, half the cores by default. --file gives the application
# a copy of SOURCE at the fixed place PATH (the identification string that 0xF17C reads,
# /data/zu_ids/lorim_string.bin): it then runs in a mount namespace of its own, through
# build/tests/tdia-with-files, and the machine's file system stays as it is.
#
# It prints the runtime directory on standard error: tdia-peer and the other tools reach the
# application through it (TDIA_COM_DIR). A tester reaches the Diagnostic Manager over DoIP, by
# default at every address on port 13400 (TDIA_DOIP_ADDRESS, TDIA_DOIP_PORT).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-settings.sh

jobs=$(tdia_jobs "$@")
files=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --jobs) shift ;;
    --jobs=*) ;;
    --file) [ "$#" -ge 2 ] || { echo "run.sh: --file needs PATH=SOURCE" >&2; exit 2; }
      files+=("$2"); shift ;;
    --file=*) files+=("${1#--file=}") ;;
    *) echo "usage: $0 [--jobs N] [--file PATH=SOURCE]..." >&2; exit 2 ;;
  esac
  shift
done
log=build/run.log
mkdir -p build
# The processes to start, in order, the application last: the targets of the build and the
# binaries they make.
targets=(tdia_dm tdia)
binaries=(build/platform/dm/tdia-dm build/app/tdia)

if ! { scripts/install-deps.sh &&
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTDIA_BUILD_BENCHMARKS=OFF &&
  cmake --build build -j"$jobs" --target "${targets[@]}" tdia_peer_cli tdia_with_files; } > "$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "run.sh: the build failed; the whole output is in $log" >&2
  exit 1
fi

export TDIA_PER_DIR="${TDIA_PER_DIR:-$PWD/example/store}"
export TDIA_LOG_CONSOLE="${TDIA_LOG_CONSOLE:-warn}"
# The platform says which directory its rule gives, for the processes started below alike.
directory=$(build/tests/peer/tdia-peer directory) || directory="none, the processes keep their services to themselves"
echo "run.sh: runtime directory $directory (TDIA_COM_DIR); tools: build/tests/peer/tdia-peer" >&2

pids=()
last=$((${#binaries[@]} - 1))
# The application with the files in place: the placing program becomes the application.
placing=()
if [ "${#files[@]}" -gt 0 ]; then
  placing=(build/tests/tdia-with-files "${files[@]}" --)
fi
for index in "${!binaries[@]}"; do
  if [ "$index" -eq "$last" ]; then
    "${placing[@]}" "${binaries[$index]}" &
  else
    "${binaries[$index]}" >&2 &
  fi
  pids+=($!)
done
app=${pids[$last]}
trap 'kill -TERM "${pids[@]}" 2> /dev/null || true' INT TERM
wait "$app" || true  # a stop signal cuts this wait short; the next one waits for the end
status=0
wait "$app" || status=$?
# The application has ended: the others end with it.
kill -TERM "${pids[@]}" 2> /dev/null || true
for pid in "${pids[@]}"; do
  wait "$pid" || true
done
exit "$status"

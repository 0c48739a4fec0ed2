#!/usr/bin/env bash
# Runs the application as the node of a partition on a small in-vehicle network of its own and
# prints every broadcast frame that a receiver at the other end of the link gets, decoded by
# `tdia-peer watch frame` (its fields by name, the bytes, the source address and port, the hop
# limit and the time since the previous frame).
#
#   scripts/watch-frames.sh [AO|JO] [--jobs N]    (AO by default; needs root; jobs as run.sh)
#
# Installing and building go to build/watch-frames.log.
#
# It prints the runtime directory of the application it runs: with TDIA_COM_DIR set to it,
# tdia-peer reads from and plays the vehicle for that application.
#
# Two network namespaces, "tdia-node-<pid>" with the partition's interface and source address
# and "tdia-net-<pid>" with the other end of the link ("eth0"), exist while it runs and are
# removed when it ends (Ctrl-C). The interface, group, port and source address are those of
# monitoring/kn_frame_settings.hpp, which `tdia-peer describe frame` prints. To capture the
# frames instead:
#   ip netns exec tdia-net-<pid> tcpdump -i eth0 -nn -vv -X udp port 42557
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-settings.sh
partition=AO
case "${1:-}" in AO | JO) partition=$1; shift ;; --jobs* | "") ;; *) echo "usage: $0 [AO|JO] [--jobs N]" >&2; exit 2 ;; esac
jobs=$(tdia_jobs "$@")

# Installing and building go to a log of their own, so that the frames stand alone on standard
# output; its end is shown when they fail.
log=build/watch-frames.log
mkdir -p build
if ! { scripts/install-deps.sh &&
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTDIA_BUILD_BENCHMARKS=OFF &&
  cmake --build build -j"$jobs" --target tdia tdia_peer_cli; } > "$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "watch-frames.sh: the build failed; the whole output is in $log" >&2
  exit 1
fi

# group port interface source-address of the partition, as the tool gives them from the one
# table of them.
settings=$(build/tests/peer/tdia-peer --json describe frame "$partition" | python3 -c '
import json, sys
frame = json.load(sys.stdin)
print(frame["group"], frame["port"], frame["interface"], frame["source"])
')
read -r group port interface source <<< "$settings"

node="tdia-node-$$"
net="tdia-net-$$"
store=$(mktemp -d)
app=""
receiver=""
cleanup() {
  for pid in $receiver $app; do
    kill -TERM "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  ip netns del "$node" 2> /dev/null || true
  ip netns del "$net" 2> /dev/null || true
  rm -rf "$store"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$node"
ip netns add "$net"
ip -n "$node" link add "$interface" type veth peer name eth0 netns "$net"
# Duplicate address detection off: a tentative address makes every send fail for a while.
ip netns exec "$node" sh -c "echo 0 > /proc/sys/net/ipv6/conf/$interface/accept_dad"
ip netns exec "$net" sh -c "echo 0 > /proc/sys/net/ipv6/conf/eth0/accept_dad"
ip -n "$node" -6 addr add "$source/64" dev "$interface" nodad
ip -n "$node" link set "$interface" up
ip -n "$net" link set eth0 up
# Frames are dropped until the multicast route is there, although sending succeeds.
for space_and_device in "$node $interface" "$net eth0"; do
  set -- $space_and_device
  until ip -n "$1" -6 route show table local dev "$2" | grep -q '^multicast ff00::/8'; do
    sleep 0.01
  done
done

sed "s/\"PARTITION_NAME\": \"[A-Z]*\"/\"PARTITION_NAME\": \"$partition\"/" \
  example/store/Sarvik_Kvs.json > "$store/Sarvik_Kvs.json"
echo "frames of partition $partition from $source on $interface to [$group]:$port"
echo "runtime directory $store/com: TDIA_COM_DIR=$store/com build/tests/peer/tdia-peer ..."
ip netns exec "$node" env TDIA_PER_DIR="$store" TDIA_COM_DIR="$store/com" \
  TDIA_LOG_CONSOLE="${TDIA_LOG_CONSOLE:-warn}" build/app/tdia > /dev/null &
app=$!

# A node on the link: tdia-peer listens on the other end of the veth pair, named eth0 there.
ip netns exec "$net" build/tests/peer/tdia-peer watch frame "$partition" --interface eth0 &
receiver=$!
# Interrupted by Ctrl-C or SIGTERM, which end both through the traps.
wait "$receiver"

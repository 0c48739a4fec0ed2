#!/usr/bin/env bash
# Runs the application as the node of a partition on a small in-vehicle network of its own and
# prints every broadcast frame that a receiver at the other end of the link gets: the gap to the
# previous frame, the source address and port, the hop limit and the 16 bytes.
#
#   scripts/watch-frames.sh [AO|JO] [--jobs N]    (AO by default; needs root; jobs as run.sh)
#
# It prints the runtime directory of the application it runs: with TDIA_COM_DIR set to it,
# tdia-peer reads from and plays the vehicle for that application.
#
# Two network namespaces, "tdia-node-<pid>" with the partition's interface and source address
# and "tdia-net-<pid>" with the other end of the link ("eth0"), exist while it runs and are
# removed when it ends (Ctrl-C). The interface, group, port and source address are read from
# monitoring/kn_frame_settings.hpp. To capture the frames instead:
#   ip netns exec tdia-net-<pid> tcpdump -i eth0 -nn -vv -X udp port 42557
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-settings.sh
partition=AO
case "${1:-}" in AO | JO) partition=$1; shift ;; --jobs* | "") ;; *) echo "usage: $0 [AO|JO] [--jobs N]" >&2; exit 2 ;; esac
jobs=$(tdia_jobs "$@")

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTDIA_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build build -j"$jobs" --target tdia tdia_peer_cli

# group port interface source-address of the partition, from the one table of them.
settings=$(python3 -c '
import re, sys
text = open("monitoring/kn_frame_settings.hpp").read()
body = re.search(r"// Partition \"%s\"\.\s*inline constexpr KnFrameSettings \w+\{([^}]*)\}"
                 % sys.argv[1], text).group(1)
fields = [f.strip().strip("\"") for f in body.split(",")]
print(fields[0], fields[1], fields[3], fields[7])
' "$partition")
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

ip netns exec "$net" python3 - "$group" "$port" <<'PY' &
import signal, socket, struct, sys, time
signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
group, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::", port))
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
             socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", socket.if_nametoindex("eth0")))
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
previous = None
while True:
    data, ancillary, _, (address, source_port, *_) = s.recvmsg(64, 64)
    now = time.monotonic()
    hops = [struct.unpack("@i", d)[0] for level, kind, d in ancillary if kind == socket.IPV6_HOPLIMIT]
    gap = "" if previous is None else "%8.1f ms" % ((now - previous) * 1000)
    previous = now
    print("%11s  [%s]:%d  hop limit %s  %s" % (gap, address, source_port,
          hops[0] if hops else "?", data.hex(" ")), flush=True)
PY
receiver=$!
# Interrupted by Ctrl-C or SIGTERM, which end both through the traps.
wait "$receiver"

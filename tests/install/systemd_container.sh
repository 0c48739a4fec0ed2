# Sourced by the package's tests: containers in which the package is installed as on a target,
# while nothing reaches this machine. Each one's root is this machine's own seen through an
# overlay whose changes stay in memory; it has a network of its own (loopback only). Needs root
# and systemd-nspawn; the caller runs in a mount namespace of its own (unshare --mount), which
# takes the overlays with it however the test ends.
#
#   container_overlay        a fresh root; CONTAINER_ROOT is where it is seen from outside
#   container_run CMD...     runs CMD in it with no service manager (as a system without
#                            systemd has it)
#   container_boot           a fresh root in which systemd runs the system
#   container_exec CMD...    runs CMD in the booted container as root, with a plain environment
#   container_stop           shuts the container down and lets go of its root (call it on EXIT)

CONTAINER_BOUND=120  # seconds for a boot or a shutdown, far above what either takes

container_overlay() {
  container_stop
  CONTAINER_DIR=$(mktemp -d)
  mount -t tmpfs -o mode=0700 tmpfs "$CONTAINER_DIR"
  mkdir "$CONTAINER_DIR/upper" "$CONTAINER_DIR/work" "$CONTAINER_DIR/root"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$CONTAINER_DIR/upper,workdir=$CONTAINER_DIR/work" \
    "$CONTAINER_DIR/root"
  CONTAINER_ROOT=$CONTAINER_DIR/root
}

container_run() {
  systemd-nspawn --quiet --directory="$CONTAINER_ROOT" --register=no --keep-unit \
    --link-journal=no --private-network --as-pid2 --pipe -- "$@" < /dev/null
}

container_boot() {
  container_overlay
  CONTAINER_NAME=tdia-test-$$
  # basic.target: the service manager and what the system needs, not this machine's own
  # services.
  systemd-nspawn --quiet --directory="$CONTAINER_ROOT" --machine="$CONTAINER_NAME" \
    --register=no --keep-unit --link-journal=no --private-network --boot systemd.unit=basic.target \
    > "$CONTAINER_DIR/console" 2>&1 < /dev/null &
  CONTAINER_NSPAWN=$!
  # Its init: the process below systemd-nspawn that is process 1 of its own namespace.
  CONTAINER_INIT=
  local deadline=$((SECONDS + CONTAINER_BOUND)) pid
  while [ -z "$CONTAINER_INIT" ]; do
    kill -0 "$CONTAINER_NSPAWN" 2> /dev/null ||
      { cat "$CONTAINER_DIR/console"; fail "the container did not boot"; }
    [ $SECONDS -lt $deadline ] || fail "no init in the container within $CONTAINER_BOUND s"
    for pid in $(container_descendants "$CONTAINER_NSPAWN"); do
      if grep -Eq '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$pid/status" 2> /dev/null; then
        CONTAINER_INIT=$pid
        break
      fi
    done
    sleep 0.1
  done
  # Its manager listens once it has set itself up.
  until container_exec test -S /run/systemd/private 2> /dev/null; do
    [ $SECONDS -lt $deadline ] || fail "no service manager in the container within $CONTAINER_BOUND s"
    sleep 0.1
  done
  # "running", or "degraded" where a unit of this machine's own does not start in a container.
  local state
  state=$(container_exec timeout "$CONTAINER_BOUND" systemctl is-system-running --wait) || true
  case "$state" in
    running | degraded) ;;
    *) cat "$CONTAINER_DIR/console"; fail "the container's system is '$state'" ;;
  esac
}

container_descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2> /dev/null); do
    echo "$child"
    container_descendants "$child"
  done
}

container_exec() {
  nsenter --target "$CONTAINER_INIT" --mount --uts --ipc --net --pid --root --wd=/ -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

container_stop() {
  if [ -n "${CONTAINER_NSPAWN:-}" ]; then
    container_shutdown
  fi
  if [ -n "${CONTAINER_DIR:-}" ]; then
    umount "$CONTAINER_ROOT" 2> /dev/null || true
    umount "$CONTAINER_DIR" 2> /dev/null || true
    rmdir "$CONTAINER_DIR" 2> /dev/null || true
    CONTAINER_DIR=
  fi
}

container_shutdown() {
  # systemd-nspawn turns SIGTERM into a shutdown of the container's system.
  kill -TERM "$CONTAINER_NSPAWN" 2> /dev/null || true
  local deadline=$((SECONDS + CONTAINER_BOUND))
  while kill -0 "$CONTAINER_NSPAWN" 2> /dev/null && [ $SECONDS -lt $deadline ]; do
    sleep 0.2
  done
  kill -KILL "$CONTAINER_NSPAWN" 2> /dev/null || true
  wait "$CONTAINER_NSPAWN" 2> /dev/null || true
  CONTAINER_NSPAWN=
}

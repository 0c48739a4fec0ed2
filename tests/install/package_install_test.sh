#!/usr/bin/env bash
# The Debian package as an administrator meets it, installed with dpkg in containers of this
# machine (systemd_container.sh), so that nothing it installs or starts stays here:
#  - with no service manager: installation (user, store), units enabled by hand, removal (the
#    store stays, the units' links go) and purge (the store goes);
#  - with systemd running the system: a first installation starts nothing; once enabled, the
#    Diagnostic Manager follows the application through restart, failure and stop and answers
#    over DoIP again; an upgrade restarts what runs (new processes of the new files); the
#    application's log reaches the machine's DLT daemon with and without the drop-in for a
#    deployment on the network, also after the daemon restarts; removal stops and disables the
#    units, purge deletes what is left.
#
# usage: package_install_test.sh PACKAGE.deb   (as root, in a mount namespace of its own:
#        package_test.sh --install runs it so)
set -euo pipefail
deb=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
fail() { echo "FAIL: $*" >&2; exit 1; }
source "$here/systemd_container.sh"

work=$(mktemp -d)
trap 'container_stop; rm -rf "$work"' EXIT

# The upgrade: the same files under a higher version.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $version+1/" "$work/upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade" "$work/upgrade.deb" > /dev/null

links=(/etc/systemd/system/multi-user.target.wants/tdia.service
       /etc/systemd/system/multi-user.target.wants/tdia-dm.service)
store=/var/lib/tdia/per

# --- No service manager -------------------------------------------------------------------------
# A package of this machine's own would make the installation an upgrade: the containers start
# without it.
without_own() {
  if "$@" dpkg-query -W tdia > /dev/null 2>&1; then
    "$@" dpkg -P tdia > /dev/null 2>&1 || fail "this machine's own tdia cannot be purged"
  fi
}

container_overlay
root=$CONTAINER_ROOT
without_own container_run
cp "$deb" "$root/root/tdia.deb"
container_run dpkg -i /root/tdia.deb > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
uid=$(container_run id -u tdia) || fail "no user tdia after installation"
[ "$(stat -c '%u %a' "$root$store")" = "$uid 700" ] ||
  fail "$store is $(stat -c '%u %a' "$root$store"), not user tdia ($uid), mode 700"
for binary in /usr/sbin/tdia /usr/sbin/tdia-dm; do
  [ -x "$root$binary" ] || fail "$binary not installed"
  # The dependencies brought every library the binary loads.
  ! container_run ldd "$binary" | grep 'not found' || fail "a library of $binary is missing"
done
for link in "${links[@]}"; do
  [ ! -e "$root$link" ] || fail "$link exists after a first installation"
done
cp "$root/usr/share/tdia/example/store/Sarvik_Kvs.json" "$root$store/"
container_run systemctl enable tdia.service tdia-dm.service > /dev/null 2>&1
for link in "${links[@]}"; do
  [ -L "$root$link" ] || fail "systemctl enable made no $link"
done

container_run dpkg -r tdia > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ ! -e "$root/usr/sbin/tdia" ] || fail "/usr/sbin/tdia left after removal"
[ -f "$root$store/Sarvik_Kvs.json" ] || fail "the store was deleted on removal"
for link in "${links[@]}"; do
  [ ! -L "$root$link" ] || fail "$link left after removal"
done
container_run dpkg -P tdia > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
[ ! -e "$root/var/lib/tdia" ] || fail "/var/lib/tdia left after purge"
! ls "$root"/var/lib/systemd/deb-systemd-helper-enabled/tdia* 2> /dev/null ||
  fail "the units' state left after purge"
echo "without a service manager: installed, enabled, removed (store kept, links gone), purged"

# --- systemd running the system ----------------------------------------------------------------
container_boot
root=$CONTAINER_ROOT
inside() { container_exec "$@"; }
# until DESCRIPTION COMMAND...: waits until the command succeeds, at most CONTAINER_BOUND s.
until_true() {
  local what=$1 deadline=$((SECONDS + CONTAINER_BOUND))
  shift
  until "$@" > /dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "not within $CONTAINER_BOUND s: $what"
    sleep 0.2
  done
}
main_pid() { inside systemctl show -P MainPID "$1"; }
is_active() { [ "$(inside systemctl is-active "$1")" = active ]; }
running_new() {  # running_new UNIT OLD_PID: active, with another main process than OLD_PID
  local pid
  pid=$(main_pid "$1")
  is_active "$1" && [ "$pid" != 0 ] && [ "$pid" != "$2" ]
}
doip() { inside /usr/bin/python3 /root/doip/doip_request.py "$@"; }
# 0x01A6 read through the Diagnostic Manager, answered by the application from the store.
serves() { doip --until "62 01 a6 01 00 2a 00 03" 22 01 a6 > /dev/null || fail "$1"; }
dlt_count() { grep -c -F "$1" "$root/root/dlt.txt" || true; }
dlt_more() { [ "$(dlt_count "$1")" -gt "$2" ]; }

without_own container_exec
# A target lets the maintainer scripts start and stop services; this machine's image has a
# policy-rc.d that forbids it, as images for building do.
rm -f "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/root/tdia.deb"
cp "$work/upgrade.deb" "$root/root/upgrade.deb"
mkdir "$root/root/doip"
cp -r "$here/doip_request.py" "$here/../third_party/doipclient-1.2.1" "$root/root/doip/"

inside dpkg -i /root/tdia.deb > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
for unit in tdia.service tdia-dm.service; do
  [ "$(inside systemctl is-enabled "$unit")" = disabled ] || fail "$unit enabled on installation"
  ! is_active "$unit" || fail "$unit started on installation"
done

# The machine's DLT daemon runs as nobody and lets its FIFO be written by one group, which it
# must belong to: the service's (README). A receiver follows it, again after each restart.
echo "DaemonFifoGroup = tdia" >> "$root/etc/dlt.conf"
mkdir -p "$root/etc/systemd/system/dlt-daemon.service.d"
printf '[Service]\nSupplementaryGroups=tdia\n' > "$root/etc/systemd/system/dlt-daemon.service.d/tdia.conf"
inside systemctl daemon-reload
inside systemctl start dlt-daemon.service
inside systemd-run --quiet --unit=dlt-receive -p Restart=always -p RestartSec=200ms \
  -p StartLimitIntervalSec=0 \
  -p StandardOutput=append:/root/dlt.txt stdbuf -oL dlt-receive -a localhost
receiving() { inside ss -Htn state established '( dport = :3490 )' | grep -q .; }
until_true "dlt-receive connected to the DLT daemon" receiving

inside install -m 0600 -o tdia -g tdia /usr/share/tdia/example/store/Sarvik_Kvs.json "$store/"
inside systemctl enable --now tdia.service tdia-dm.service > /dev/null 2>&1
started="Tavri Diagnosis Application  "  # the application's first log line
until_true "the application's start line in DLT" dlt_more "$started" 0
serves "no answer of 0x01A6 over DoIP once enabled"

# The Diagnostic Manager follows the application.
app=$(main_pid tdia.service)
dm=$(main_pid tdia-dm.service)
inside systemctl restart tdia.service
running_new tdia-dm.service "$dm" || fail "tdia-dm.service not restarted with the application"
app=$(main_pid tdia.service)
dm=$(main_pid tdia-dm.service)
# Ended as the watchdog ends it: systemd starts the application again, and the manager with it.
inside systemctl kill --kill-who=main --signal=SIGABRT tdia.service
until_true "tdia.service started again after SIGABRT" running_new tdia.service "$app"
until_true "tdia-dm.service started again after the application" running_new tdia-dm.service "$dm"
serves "no answer of 0x01A6 over DoIP after the application's restart"
app=$(main_pid tdia.service)
inside systemctl restart tdia-dm.service
[ "$(main_pid tdia.service)" = "$app" ] || fail "a restart of tdia-dm.service restarted tdia"
inside systemctl stop tdia.service
! is_active tdia-dm.service || fail "tdia-dm.service still runs without the application"
inside systemctl start tdia-dm.service
is_active tdia.service || fail "starting tdia-dm.service did not start the application"
serves "no answer of 0x01A6 over DoIP after the manager's start"
echo "the Diagnostic Manager follows the application's restart, failure, stop and start"

# An upgrade restarts what runs: new processes of the new files.
app=$(main_pid tdia.service)
dm=$(main_pid tdia-dm.service)
inside dpkg -i /root/upgrade.deb > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "upgrade"; }
for unit in tdia.service:"$app" tdia-dm.service:"$dm"; do
  name=${unit%%:*}
  running_new "$name" "${unit#*:}" || fail "$name not restarted by the upgrade"
  exe=$(inside readlink "/proc/$(main_pid "$name")/exe")
  case "$exe" in
    /usr/sbin/tdia | /usr/sbin/tdia-dm) ;;
    *) fail "$name runs $exe after the upgrade" ;;
  esac
  [ "$(inside systemctl is-enabled "$name")" = enabled ] || fail "$name not enabled after the upgrade"
done
serves "no answer of 0x01A6 over DoIP after the upgrade"
echo "upgrade: both units restarted with the new files"

# The drop-in for a deployment on the network: the log still reaches DLT, also from a line the
# running application writes after the daemon has restarted (a Read of 0xF17C logs the file's
# opening).
inside install -D -m 0644 /usr/share/tdia/example/tdia.service.d/network.conf \
  /etc/systemd/system/tdia.service.d/network.conf
inside install -D -m 0644 /usr/share/tdia/example/deployment/application.json /etc/tdia/deployment.json
inside ip address add 192.168.100.10/24 dev lo  # the deployment's unicast address
inside systemctl daemon-reload
before=$(dlt_count "$started")
inside systemctl restart tdia.service
[ "$(inside systemctl show -P PrivateTmp tdia.service)" = yes ] || fail "the drop-in is not in force"
until_true "the start line in DLT with the drop-in" dlt_more "$started" "$before"
read_line="lorimFile.open"
before=$(dlt_count "$read_line")
doip 22 f1 7c > /dev/null
until_true "the Read's line in DLT with the drop-in" dlt_more "$read_line" "$before"
inside systemctl restart dlt-daemon.service
until_true "dlt-receive connected to the restarted daemon" receiving
before=$(dlt_count "$read_line")
until_true "the Read's line in DLT after the daemon's restart" \
  eval 'doip 22 f1 7c && dlt_more "$read_line" "$before"'
echo "with the drop-in: the log reaches DLT, also after the daemon's restart"

inside dpkg -r tdia > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
for unit in tdia.service tdia-dm.service; do
  ! is_active "$unit" || fail "$unit runs after removal"
done
for link in "${links[@]}"; do
  [ ! -L "$root$link" ] || fail "$link left after removal"
done
[ -f "$root$store/Sarvik_Kvs.json" ] || fail "the store was deleted on removal"
inside dpkg -P tdia > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
[ ! -e "$root/var/lib/tdia" ] || fail "/var/lib/tdia left after purge"
echo "removal: units stopped and disabled (store kept); purge: store deleted"

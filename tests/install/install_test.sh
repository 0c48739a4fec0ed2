#!/usr/bin/env bash
# Installs a build tree into a temporary DESTDIR, checks where the files went and that the units
# name them, checks each unit with systemd-analyze (verify, and the exposure score of security
# --offline, which the application's unit must keep at "OK" or better), then starts the installed
# application as its unit would, with a notification listener in place of the service manager.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr > "$work/install.log"

for file in usr/sbin/tdia usr/bin/tdia-peer usr/lib/systemd/system/tdia.service \
            usr/lib/sysusers.d/tdia.conf usr/share/tdia/example/store/Sarvik_Kvs.json \
            usr/share/doc/tdia/README.md usr/share/doc/tdia/docs/install.md; do
  [ -e "$root/$file" ] || fail "/$file not installed; installed: $(cd "$root" && find . -type f)"
done
[ -x "$root/usr/sbin/tdia" ] || fail "/usr/sbin/tdia is not executable"
# Nothing lands outside the prefix: the package must not own /etc, /var or /run.
outside=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "installed outside /usr: $outside"
grep -qx 'ExecStart=/usr/sbin/tdia' "$root/usr/lib/systemd/system/tdia.service" ||
  fail "the unit does not start /usr/sbin/tdia"
grep -qx 'u tdia - "Tavri Diagnosis" /nonexistent' "$root/usr/lib/sysusers.d/tdia.conf" ||
  fail "no system user tdia declared"

# The prefix of the installation, not the one configured, goes into the unit.
DESTDIR=$work/opt cmake --install "$build" --prefix /opt/tdia > /dev/null
grep -qx 'ExecStart=/opt/tdia/sbin/tdia' "$work/opt/opt/tdia/lib/systemd/system/tdia.service" ||
  fail "the unit installed under /opt/tdia does not start /opt/tdia/sbin/tdia"
[ -x "$work/opt/opt/tdia/sbin/tdia" ] || fail "/opt/tdia/sbin/tdia not installed"

# The units: every installed one, and the Diagnostic Manager's from its template while its binary
# is not built (verify needs the binary, security does not).
units=("$root"/usr/lib/systemd/system/*.service)
if [ ! -e "$root/usr/lib/systemd/system/tdia-dm.service" ]; then
  mkdir -p "$work/template"
  sed -e 's|@TDIA_SBIN_DIR@|/usr/sbin|' -e 's|@TDIA_DOC_DIR@|/usr/share/doc/tdia|' \
      "$source/dist/systemd/tdia-dm.service.in" > "$work/template/tdia-dm.service"
  echo "tdia-dm is not built: its unit is checked by systemd-analyze security only"
fi
# verify looks for the binary at its final path: a copy of each unit names it below DESTDIR. The
# copies lie side by side, where verify finds the units each one requires.
mkdir -p "$work/verify"
for unit in "${units[@]}"; do
  sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" > "$work/verify/$(basename "$unit")"
done
for unit in "${units[@]}"; do
  name=$(basename "$unit")
  systemd-analyze verify "$work/verify/$name" > "$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify $name"; }
  # A warning about the unit (an unknown key, a bad value) leaves the exit status at 0; those about
  # units it is ordered with (the DLT daemon's) are not ours.
  ! grep -F -e "$work/verify/$name" -e "$name:" "$work/verify.log" ||
    fail "systemd-analyze verify warns about $name"
done
# The example drop-in for a deployment on the network, beside the application's unit, where
# verify and security read it too: no warning, and its address families add to the unit's.
dropin=$root/usr/share/tdia/example/tdia.service.d/network.conf
[ -e "$dropin" ] || fail "the example drop-in is not installed"
mkdir -p "$work/verify/tdia.service.d"
cp "$dropin" "$work/verify/tdia.service.d/"
systemd-analyze verify "$work/verify/tdia.service" > "$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify tdia.service with the drop-in"; }
! grep -F -e "$work/verify/tdia.service" -e "tdia.service:" "$work/verify.log" ||
  fail "systemd-analyze verify warns about tdia.service with the drop-in"
systemd-analyze security --offline=true "$work/verify/tdia.service" > "$work/security.log" 2>&1 || true
overall=$(grep -o 'Overall exposure level for .*' "$work/security.log") ||
  { cat "$work/security.log"; fail "no exposure level for tdia.service with the drop-in"; }
echo "with the drop-in: $overall"
for family in AF_NETLINK AF_UNIX 'AF_(INET|INET6)'; do
  grep -Fq "RestrictAddressFamilies=~$family " "$work/security.log" &&
    grep -F "RestrictAddressFamilies=~$family " "$work/security.log" | grep -q 'may allocate' ||
    { cat "$work/security.log"; fail "with the drop-in, $family is not allowed"; }
done
grep -q '✓ PrivateTmp=' "$work/security.log" ||
  { cat "$work/security.log"; fail "with the drop-in, the unit has no private /tmp"; }
rm -r "$work/verify/tdia.service.d"

for unit in "${units[@]}" "$work"/template/*.service; do
  [ -e "$unit" ] || continue
  name=$(basename "$unit")
  systemd-analyze security --offline=true "$unit" > "$work/security.log" 2>&1 ||
    true  # it exits non-zero above its threshold; the level is checked below
  overall=$(grep -o 'Overall exposure level for .*' "$work/security.log") ||
    { cat "$work/security.log"; fail "no exposure level for $name"; }
  echo "$overall"
  if [ "$name" = tdia.service ]; then
    echo "$overall" | grep -Eq ': [0-9.]+ (OK|SAFE|PERFECT)' ||
      { cat "$work/security.log"; fail "tdia.service is exposed beyond OK"; }
  fi
done

# The installed application as its unit starts it.
store=$work/state/tdia/per
mkdir -p -m 0700 "$work/state/tdia" "$store"
cp "$root/usr/share/tdia/example/store/Sarvik_Kvs.json" "$store/"
python3 "$here/run_as_service.py" "$root/usr/lib/systemd/system/tdia.service" "$root" \
  "$work/state" "$work/run"
echo "installed service test passed"

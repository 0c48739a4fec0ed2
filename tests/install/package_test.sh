#!/usr/bin/env bash
# Checks the Debian package that `cpack -G DEB` made: its files, its dependencies (computed from
# the binaries, with no sanitizer runtime among them) and its maintainer scripts. With --install,
# as root on a machine that may be changed (CI), it also installs the package with dpkg, checks
# the service's user and store directory, removes it (the store stays) and purges it (the store
# goes). No service manager runs there: nothing is started.
#
# usage: package_test.sh PACKAGE.deb [--install]
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/files"
for file in /usr/sbin/tdia /usr/sbin/tdia-dm /usr/bin/tdia-peer \
            /usr/lib/systemd/system/tdia.service /usr/lib/systemd/system/tdia-dm.service \
            /usr/lib/sysusers.d/tdia.conf /usr/share/tdia/example/store/Sarvik_Kvs.json \
            /usr/share/doc/tdia/README.md /usr/share/doc/tdia/docs/install.md; do
  grep -qx "$file" "$work/files" || { cat "$work/files"; fail "$file is not in the package"; }
done
! grep -Ev '^/(usr(/.*)?)?$' "$work/files" || fail "the package owns files outside /usr"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(echo "$depends" | tr ',' '\n' | awk '{print $1}')
for package in libc6 libstdc++6 libdlt2 passwd; do
  echo "$names" | grep -Fqx "$package" || fail "no dependency on $package"
done
! echo "$names" | grep -Eq '^lib(a|ub|t)san' || fail "a sanitizer runtime is a dependency"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script is not a valid shell script"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/tdia.service |
  grep -qx 'ExecStart=/usr/sbin/tdia' || fail "the packaged unit does not start /usr/sbin/tdia"
echo "package contents and dependencies checked"

[ "${2:-}" = --install ] || exit 0
[ "$(id -u)" -eq 0 ] || fail "--install needs root"
! dpkg-query -W tdia > /dev/null 2>&1 || fail "a package tdia is installed already"

dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
getent passwd tdia > /dev/null || fail "no user tdia after installation"
[ "$(stat -c '%U %a' /var/lib/tdia/per)" = "tdia 700" ] ||
  fail "/var/lib/tdia/per is $(stat -c '%U %a' /var/lib/tdia/per), not tdia 700"
for binary in /usr/sbin/tdia /usr/sbin/tdia-dm; do
  [ -x "$binary" ] || fail "$binary not installed"
  # The dependencies brought every library the binary loads.
  ! ldd "$binary" | grep 'not found' || fail "a library of $binary is missing"
done
cp /usr/share/tdia/example/store/Sarvik_Kvs.json /var/lib/tdia/per/

dpkg -r tdia > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ ! -e /usr/sbin/tdia ] || fail "/usr/sbin/tdia left after removal"
[ -f /var/lib/tdia/per/Sarvik_Kvs.json ] || fail "the store was deleted on removal"

dpkg -P tdia > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -P"; }
[ ! -e /var/lib/tdia ] || fail "/var/lib/tdia left after purge"
echo "package installed, removed (store kept) and purged (store deleted)"

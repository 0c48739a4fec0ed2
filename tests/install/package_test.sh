#!/usr/bin/env bash
# Checks the Debian package that `cpack -G DEB` made: its files, its dependencies (computed from
# the binaries, with no sanitizer runtime among them) and its maintainer scripts. With --install,
# as root, it also installs, upgrades, removes and purges it with dpkg, in containers whose
# changes go with the test, with and without systemd running the system
# (package_install_test.sh).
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
command -v systemd-nspawn > /dev/null || fail "--install needs systemd-nspawn (systemd-container)"
# In a mount namespace of its own, which takes the containers' roots with it.
unshare --mount --propagation private "$(dirname "$(realpath "$0")")/package_install_test.sh" "$deb"

#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Does nothing when they
# are all present already.
set -euo pipefail

packages=(
  cmake make g++ pkg-config python3 iproute2
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  nlohmann-json3-dev libdlt-dev dlt-daemon dlt-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev clang-format
  systemd dpkg-dev file
  systemd-container
  tshark util-linux strace
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

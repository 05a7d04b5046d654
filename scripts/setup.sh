#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and quiet
# when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format pkg-config
  libclang-rt-14-dev
  libspdlog-dev libfmt-dev libpugixml-dev
  zlib1g-dev libminizip-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-dev libssl-dev
  python3
  zbar-tools
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

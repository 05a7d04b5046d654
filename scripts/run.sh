#!/usr/bin/env bash
# The main command. Sets up the machine, builds the normal preset, registers the service
# in a machine root of its own and runs vxdemo there: one simulated scanner of every kind
# vxsim offers, the service, and a client that prints the scanner list and every event.
#   scripts/run.sh          a person types "<n> scan <text>", "<n> unplug", ...; Ctrl-C ends
#   scripts/run.sh --demo   runs by itself and exits 0 only when every listed scanner was
#                           scanned and every barcode arrived
# The machine root is PLATFORM_ROOT (default build/release/root; --demo: a new temporary
# one); the service's log is in build/release/bin/log, each device's in <root>/demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ "${1:-}" = "--demo" ] && [ -z "${PLATFORM_ROOT:-}" ]; then
  PLATFORM_ROOT="$(mktemp -d)"
  trap 'rm -rf "$PLATFORM_ROOT"' EXIT
fi
export PLATFORM_ROOT="${PLATFORM_ROOT:-$PWD/build/release/root}"
mkdir -p "$PLATFORM_ROOT"
bin=build/release/bin
"$bin/Vellicor" -RegServer
# The keyboard emulator's stand-in (bin/Ravelin) is installed, and this user is logged on
# at the console, where the service launches it.
"$bin/vxreg" add 'HKLM\SOFTWARE\Korvo\Korvo Scanners\Vellicor' /v RavelinInstalled \
  /t REG_DWORD /d 1 /f >/dev/null
"$bin/vxsession" logon 1 "$(id -un)"
"$bin/vxsession" connect 1
"$bin/vxdemo" "$@"

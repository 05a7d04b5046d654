#!/usr/bin/env bash
# Sets up the machine, builds the normal preset and starts the service program in the
# foreground as a local server, in a machine root of its own (PLATFORM_ROOT, default
# build/release/root). Its log lines are shown on the terminal; the full log is in
# build/release/bin/log/Vellicor.log. Ctrl-C stops it, and the keyboard emulator it
# launched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
export PLATFORM_ROOT="${PLATFORM_ROOT:-$PWD/build/release/root}"
mkdir -p "$PLATFORM_ROOT"
build/release/bin/Vellicor -RegServer
# The keyboard emulator's stand-in (bin/Ravelin) is installed, and this user is logged on
# at the console, where the service launches it.
build/release/bin/vxreg add 'HKLM\SOFTWARE\Korvo\Korvo Scanners\Vellicor' /v RavelinInstalled \
  /t REG_DWORD /d 1 /f >/dev/null
build/release/bin/vxsession logon 1 "$(id -un)"
build/release/bin/vxsession connect 1
export VX_DEBUG_STDERR=1
exec build/release/bin/Vellicor "$@"

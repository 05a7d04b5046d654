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
made_root=
if [ "${1:-}" = "--demo" ] && [ -z "${PLATFORM_ROOT:-}" ]; then
  PLATFORM_ROOT="$(mktemp -d)"
  made_root=1
fi
export PLATFORM_ROOT="${PLATFORM_ROOT:-$PWD/build/release/root}"

# Every process started in this machine root ends with the run: the keyboard emulator
# that the service launched at the console lives until it is told to quit, which only a
# service stop does. Found by the root in their environment (read with builtins only, so
# that no process of this script is among them); asked to end, then made to.
end_root_processes() {
  local environ pid var left=()
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    while IFS= read -r -d '' var; do
      if [ "$var" = "PLATFORM_ROOT=$PLATFORM_ROOT" ]; then
        left+=("$pid")
        break
      fi
    done 2>/dev/null <"$environ" || true
  done
  [ ${#left[@]} -eq 0 ] && return 0
  kill -TERM "${left[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    local alive=()
    for pid in "${left[@]}"; do [ -d "/proc/$pid" ] && alive+=("$pid"); done
    [ ${#alive[@]} -eq 0 ] && return 0
    left=("${alive[@]}")
    sleep 0.1
  done
  kill -KILL "${left[@]}" 2>/dev/null || true
}
on_exit() {
  end_root_processes
  if [ -n "$made_root" ]; then rm -rf "$PLATFORM_ROOT"; fi
}
trap on_exit EXIT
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

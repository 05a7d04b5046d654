#!/usr/bin/env bash
# The main command. Sets up the machine, builds the normal preset, registers the service
# in a machine root of its own and runs vxdemo there: one simulated scanner of every kind
# vxsim offers, the service, and a client that prints the scanner list and every event.
#   scripts/run.sh          a person types "<n> scan <text>", "<n> unplug", ...; "quit",
#                           the end of input or Ctrl-C ends
#   scripts/run.sh --demo   runs by itself and exits 0 only when every listed scanner was
#                           scanned and every barcode arrived
# The machine root is PLATFORM_ROOT (default build/release/root; --demo: a new temporary
# one, removed at the end); the service's log is <root>/log/Vellicor.log, each device's
# <root>/demo/<kind>.log.
#
# It ends what it started and nothing else: vxdemo, its one long-lived child, is asked to
# end by its process id when this script is interrupted (Ctrl-C, SIGTERM, a closed
# terminal), and vxdemo ends every process started under it (the devices, the client, the
# service and the keyboard emulator the service launched).
set -euo pipefail

usage() {
  echo "usage: scripts/run.sh [--demo]"
  echo "       scripts/run.sh -h | --help"
}
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  "" | --demo) ;;
  *)
    echo "scripts/run.sh: unknown argument $1" >&2
    usage >&2
    exit 2
    ;;
esac
if [ $# -gt 1 ]; then
  echo "scripts/run.sh: unknown argument $2" >&2
  usage >&2
  exit 2
fi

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
bin=build/release/bin
emulator_key='HKLM\SOFTWARE\Korvo\Korvo Scanners\Vellicor'

demo=
added_emulator=
interrupted=
on_signal() {
  interrupted=1
  # Before vxdemo runs, a signal ends the script (and the step it interrupted).
  [ -n "$demo" ] || exit 130
  kill -TERM "$demo" 2>/dev/null || true
}
on_exit() {
  # A Ctrl-C pressed again while this runs changes nothing.
  trap '' INT TERM HUP
  if [ -n "$demo" ]; then
    kill -TERM "$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
  fi
  if [ -n "$made_root" ]; then
    rm -rf "$PLATFORM_ROOT"
  elif [ -n "$added_emulator" ]; then
    # The emulator is launched for this run only: a service that the tools start later
    # in this machine root launches none, which would outlive it.
    "$bin/vxreg" delete "$emulator_key" /v RavelinInstalled /f >/dev/null 2>&1 || true
  fi
}
trap on_exit EXIT
trap on_signal INT TERM HUP

mkdir -p "$PLATFORM_ROOT"
"$bin/Vellicor" -RegServer
# The keyboard emulator's stand-in (bin/Ravelin) is installed, and this user is logged on
# at the console, where the service launches it.
if ! "$bin/vxreg" query "$emulator_key" /v RavelinInstalled >/dev/null 2>&1; then
  added_emulator=1
  "$bin/vxreg" add "$emulator_key" /v RavelinInstalled /t REG_DWORD /d 1 /f >/dev/null
fi
"$bin/vxsession" logon 1 "$(id -un)"
"$bin/vxsession" connect 1

# vxdemo runs as this script's child, its standard input the script's. A signal to the
# script is passed on to it (a background command of a script ignores SIGINT), and the
# script waits until it has ended.
"$bin/vxdemo" "$@" <&0 &
demo=$!
code=0
while :; do
  interrupted=
  wait "$demo" && code=0 || code=$?
  [ -n "$interrupted" ] || break
done
demo=
exit "$code"

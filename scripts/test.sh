#!/usr/bin/env bash
# Sets up the machine, checks the formatting of the sources, then builds and runs every
# test in each preset: the normal build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build and the ThreadSanitizer build; the normal build also
# runs the demo (scripts/run.sh --demo). Fails when a source is not formatted, any test
# fails or the demo misses a barcode.
# Usage: scripts/test.sh [preset...]   (default: release asan tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "=== format check ==="
bash scripts/format.sh --check

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release asan tsan)
jobs=$(nproc)

status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: tests ==="
  # Sanitizer reports of every process of the run, when the preset collects them.
  reports="build/${preset}/tsan-reports"
  [ -d "$reports" ] && rm -f "$reports"/*
  if ! ctest --preset "$preset" -j "$jobs"; then
    status=1
  fi
  if [ "$preset" = release ]; then
    echo "=== release: the demo ==="
    bash scripts/run.sh --demo </dev/null || status=1
  fi
  if [ -d "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
    echo "=== ${preset}: sanitizer reports ==="
    cat "$reports"/*
    status=1
  fi
done
exit $status

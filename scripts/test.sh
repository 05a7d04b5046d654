#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: the normal build and the
# AddressSanitizer + UndefinedBehaviorSanitizer build. Fails when any test fails.
# Usage: scripts/test.sh [preset...]   (default: release asan)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(release asan)
jobs=$(nproc)

status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: tests ==="
  if ! ctest --preset "$preset" -j "$jobs"; then
    status=1
  fi
done
exit $status

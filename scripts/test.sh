#!/usr/bin/env bash
# Sets up the machine, checks the formatting of the sources, then builds and runs every
# test in each preset: the normal build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build and the ThreadSanitizer build; the normal build also
# runs the demo (scripts/run.sh --demo). The default run then runs every fuzzing harness
# once over its corpus (scripts/fuzz.sh --check). Fails when a source is not formatted, any
# test fails, the demo misses a barcode or a corpus input fails.
# Usage: scripts/test.sh [preset...]   (default: release asan tsan, then the fuzz check)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "=== format check ==="
bash scripts/format.sh --check

presets=("$@")
fuzz_check=0
if [ ${#presets[@]} -eq 0 ]; then
  presets=(release asan tsan)
  fuzz_check=1
fi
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
if [ $fuzz_check -eq 1 ]; then
  echo "=== fuzz: every harness over its corpus ==="
  if ! VX_FUZZ_BUILD_JOBS="$jobs" bash scripts/fuzz.sh --check; then
    status=1
  fi
fi
exit $status

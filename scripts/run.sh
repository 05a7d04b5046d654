#!/usr/bin/env bash
# Sets up the machine, builds the normal preset and starts the service program in the
# foreground in a machine root of its own (PLATFORM_ROOT, default build/release/root).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
export PLATFORM_ROOT="${PLATFORM_ROOT:-$PWD/build/release/root}"
mkdir -p "$PLATFORM_ROOT"
exec build/release/bin/Vellicor "$@"

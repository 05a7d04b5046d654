#!/usr/bin/env bash
# Runs the soak test of the normal build for a number of minutes (default 10): clients
# connect, listen, claim and are killed while barcodes flow and a cradle is unplugged and
# plugged back, round after round; it prints the rounds it ran and fails when a surviving
# client missed a barcode, a claim outlived its owner or the service kept a block.
# Usage: scripts/soak.sh [minutes]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
VX_SOAK_SECONDS=$((minutes * 60)) VX_BIN_DIR="$PWD/build/release/bin" \
  build/release/tests/vellicor_session_soak_test

#!/usr/bin/env bash
# Runs the long checks of the normal build for a number of minutes (default 10), two
# thirds of them the conservation run and one third the session soak:
# - the conservation run: every simulated kind through the real service, labels read
#   around plugs and unplugs, link drops, cradle changes and host-mode switches while
#   clients listen and send commands; it fails when a label the host took did not reach
#   every client once, whole and credited to its scanner, or a command answered 0 without
#   its reply;
# - the session soak: clients connect, listen, claim and are killed while barcodes flow and
#   a cradle is unplugged and plugged back, round after round; it fails when a surviving
#   client missed a barcode, a claim outlived its owner or the service kept a block.
# The conservation run goes in rounds of at most five minutes, each with a new random seed;
# each round prints its seed and result, and a failed one the settings that replay it. It
# prints a progress line a minute; the whole output of each run and the simulators' trace
# go to files in build/release/soak/<time>/, which the results name. VX_CONSERVATION_SEED
# gives every round that seed instead (VX_CONSERVATION_KINDS, _EVENTS and _COMMANDS pass
# on to the rounds as well).
# The service's log of a round (its trace's name with ".Vellicor.log" added) is kept
# whole, compressed, when the round failed, and only its last 10 MB when it passed.
# Usage: scripts/soak.sh [minutes]
set -euo pipefail
usage() {
  echo "usage: scripts/soak.sh [minutes]   (default 10)"
}
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
esac
minutes="${1:-10}"
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]] || [ $# -gt 1 ]; then
  echo "scripts/soak.sh: ${1:-} is no number of minutes${2:+ (or $2 is one argument too many)}" >&2
  usage >&2
  exit 2
fi
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

logs="$PWD/build/release/soak/$(date -u +%Y%m%d-%H%M%S)"
mkdir -p "$logs"
seconds=$((minutes * 60))
conservation=$((seconds * 2 / 3))
session=$((seconds - conservation))
bin="$PWD/build/release/bin"
tests="$PWD/build/release/tests"

# Runs a test program with its output in a file, printing only the lines that start with
# one of its prefixes; its exit code.
run() {
  local name=$1 prefixes=$2
  shift 2
  set +e
  (cd "$tests" && "$@") 2>&1 | tee "$logs/$name.log" | grep --line-buffered -E "^($prefixes)"
  local code=${PIPESTATUS[0]}
  set -e
  return "$code"
}

# Keeps a round's service log within bounds: a passed round's last 10 MB, a failed
# round's whole log compressed. Prints the file it is in.
keep_service_log() {
  local file=$1 result=$2
  if [ ! -f "$file" ]; then
    echo "(none written)"
  elif [ "$result" = failed ]; then
    gzip -f "$file"
    echo "$file.gz"
  else
    if [ "$(stat -c %s "$file")" -gt $((10 * 1024 * 1024)) ]; then
      tail -c $((10 * 1024 * 1024)) "$file" >"$file.tail"
      mv "$file.tail" "$file"
      echo "$file (its last 10 MB)"
    else
      echo "$file"
    fi
  fi
}

status=0
round_seconds=300
echo "soak: ${minutes} min: the conservation run for ${conservation} s (in rounds of at most" \
  "${round_seconds} s), the session soak for ${session} s"
echo "soak: output in $logs"
round=0
left=$conservation
while [ "$left" -gt 0 ]; do
  round=$((round + 1))
  # The last round takes what is left, when that is not too short for a run (5 s).
  length=$round_seconds
  [ "$left" -lt $((round_seconds + 5)) ] && length=$left
  left=$((left - length))
  seed=${VX_CONSERVATION_SEED:-$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')}
  name="conservation-$round"
  echo "soak: conservation round $round: seed $seed, $length s"
  if run "$name" "conservation:" env VX_BIN_DIR="$bin" VX_CONSERVATION_SEED="$seed" \
    VX_CONSERVATION_SECONDS="$length" VX_CONSERVATION_PROGRESS=60 \
    VX_CONSERVATION_TRACE="$logs/$name-trace.log" "$tests/conservation_test"; then
    service_log=$(keep_service_log "$logs/$name-trace.log.Vellicor.log" passed)
    echo "soak: conservation round $round (seed $seed) passed (output $logs/$name.log," \
      "the simulators' trace $logs/$name-trace.log, the service's log $service_log)"
  else
    status=1
    service_log=$(keep_service_log "$logs/$name-trace.log.Vellicor.log" failed)
    echo "soak: conservation round $round (seed $seed) FAILED (output $logs/$name.log," \
      "the simulators' trace $logs/$name-trace.log, the service's log $service_log);" \
      "replay it with" \
      "VX_CONSERVATION_SEED=$seed VX_CONSERVATION_SECONDS=$length" \
      "build/release/tests/conservation_test"
  fi
done

# The session soak tells its rounds at its end: a line a minute says it is still at work.
(
  nap=
  trap '[ -n "$nap" ] && kill "$nap" 2>/dev/null; exit 0' TERM
  elapsed=0
  while :; do
    sleep 60 &
    nap=$!
    wait "$nap"
    elapsed=$((elapsed + 60))
    echo "soak: the session soak, ${elapsed} s of ${session}"
  done
) &
ticker=$!
stop_ticker() {
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
}
if run session-soak "soak:|\\[  (PASSED|FAILED)" env VX_SOAK_SECONDS="$session" VX_BIN_DIR="$bin" \
  "$tests/vellicor_session_soak_test"; then
  stop_ticker
  echo "soak: the session soak passed (output and trace $logs/session-soak.log)"
else
  stop_ticker
  status=1
  echo "soak: the session soak FAILED (output and trace $logs/session-soak.log)"
fi
[ "$status" -eq 0 ] && echo "soak: passed" || echo "soak: FAILED"
exit "$status"

#!/usr/bin/env bash
# Sets up the machine, checks the formatting of the sources, then builds and runs every
# test in each preset: the normal build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build and the ThreadSanitizer build; the normal build also
# runs the demo (scripts/run.sh --demo). The default run then runs every fuzzing harness
# once over its corpus (scripts/fuzz.sh --check). Fails when a source is not formatted, any
# test fails, the demo misses a barcode or a corpus input fails.
# With --repeat N it checks that the tests pass every time instead: it builds the presets,
# runs their tests N times over (stopping at the first run with a failure), then runs each
# test binary once as a whole process, every case in order, as a developer runs it.
# Usage: scripts/test.sh [preset...]   (default: release asan tsan, then the fuzz check)
#        scripts/test.sh --repeat N [preset...]   (default: release asan tsan)
set -euo pipefail
usage() {
  echo "usage: scripts/test.sh [preset...]   (default: release asan tsan, then the fuzz check)"
  echo "       scripts/test.sh --repeat N [preset...]   (default: release asan tsan)"
  echo "  presets: release, asan, tsan, clang"
}
wrong() {
  echo "scripts/test.sh: $1" >&2
  usage >&2
  exit 2
}
for word in "$@"; do
  case "$word" in
    -h | --help)
      usage
      exit 0
      ;;
  esac
done
cd "$(dirname "$0")/.."

repeat=0
if [ "${1:-}" = --repeat ]; then
  repeat=${2:-}
  [[ "$repeat" =~ ^[1-9][0-9]*$ ]] || wrong "--repeat needs a number of 1 or more"
  shift 2
fi
for word in "$@"; do
  case "$word" in
    release | asan | tsan | clang) ;;
    *) wrong "unknown argument $word" ;;
  esac
done

bash scripts/setup.sh

if [ "$repeat" -eq 0 ]; then
  echo "=== format check ==="
  bash scripts/format.sh --check
fi

presets=("$@")
fuzz_check=0
if [ ${#presets[@]} -eq 0 ]; then
  presets=(release asan tsan)
  [ "$repeat" -eq 0 ] && fuzz_check=1
fi
jobs=$(nproc)

# Runs every test binary of the preset once, whole, with the environment ctest gives it;
# prints the ones that fail and their output. Fails when one does.
run_whole_binaries() {
  local preset=$1 dir="build/$1/tests" failed=0
  local bin
  bin=$(cd "build/$1/bin" && pwd)
  local out env=()
  out=$(mktemp -d)
  # The environment of the preset's tests, as CMakePresets.json gives it to ctest.
  mapfile -t env < <(python3 - "$preset" <<'PY'
import json, os, sys
for p in json.load(open("CMakePresets.json"))["testPresets"]:
    if p["name"] == sys.argv[1]:
        for name, value in p.get("environment", {}).items():
            print(name + "=" + value.replace("${sourceDir}", os.getcwd()))
PY
  )
  # The test programs of the folder ctest runs (the folder holds helper programs too,
  # which are no tests; a test that runs a script through an interpreter is no program
  # of the folder, and runs in the tests above).
  ctest --preset "$preset" --show-only=json-v1 | python3 -c '
import json, os, sys
tests = json.load(sys.stdin)["tests"]
folder = os.path.realpath(sys.argv[1])
programs = {t["command"][0] for t in tests if t.get("command")}
print("\n".join(sorted(os.path.basename(p) for p in programs
                        if os.path.dirname(os.path.realpath(p)) == folder)))
' "$dir" | env "${env[@]}" VX_BIN_DIR="$bin" xargs -P "$jobs" -I{} sh -c \
      'cd "$1" && timeout 3600 ./"$2" >"$3/$2.log" 2>&1 || echo "$2" >>"$3/failed"' \
      sh "$dir" {} "$out"
  if [ -s "$out/failed" ]; then
    failed=1
    for name in $(sort "$out/failed"); do
      echo "--- ${preset}: ${name} failed when run whole; its failures:"
      grep -A 12 -E '(^unknown file|\.(cpp|h):[0-9]+): Failure$' "$out/$name.log" | head -n 150
      echo "--- ${preset}: ${name}: its output ends:"
      tail -n 40 "$out/$name.log"
    done
    echo "=== ${preset}: binaries that failed when run whole: $(sort "$out/failed" | tr '\n' ' ')"
  fi
  rm -rf "$out"
  return $failed
}

status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: tests ==="
  # Sanitizer reports of every process of the run, when the preset collects them.
  reports="build/${preset}/tsan-reports"
  [ -d "$reports" ] && rm -f "$reports"/*
  if [ "$repeat" -gt 0 ]; then
    if ! ctest --preset "$preset" -j "$jobs" --repeat "until-fail:$repeat"; then
      status=1
    fi
    echo "=== ${preset}: each test binary run whole ==="
    run_whole_binaries "$preset" || status=1
  elif ! ctest --preset "$preset" -j "$jobs"; then
    status=1
  fi
  if [ "$preset" = release ] && [ "$repeat" -eq 0 ]; then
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

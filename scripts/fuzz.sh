#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (the fuzz preset: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them.
# Usage: scripts/fuzz.sh [seconds] [harness...]
#          fuzzes each harness (default: all) in turn for that long (default 60 s), from
#          its seeds in fuzz/corpus/<harness>/; new inputs go to build/fuzz/corpus/<harness>/
#          and failing inputs to build/fuzz/findings/<harness>/, never into the tree.
#        scripts/fuzz.sh --check
#          runs each harness once over every input of its corpus (seeds and the inputs
#          that once failed) and fails on any crash, leak or sanitizer report.
# VX_FUZZ_BUILD_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
usage() {
  echo "usage: scripts/fuzz.sh [seconds] [harness...]"
  echo "         fuzzes each harness (default: all of fuzz/) for that long (default 60 s)"
  echo "       scripts/fuzz.sh --check [harness...]"
  echo "         runs each harness once over every input of its corpus"
}
for word in "$@"; do
  case "$word" in
    -h | --help)
      usage
      exit 0
      ;;
  esac
done
for word in "${@:2}"; do
  if [[ "$word" == -* ]]; then
    echo "scripts/fuzz.sh: unknown argument $word" >&2
    usage >&2
    exit 2
  fi
done
if [[ "${1:-}" == -* ]] && [ "$1" != --check ]; then
  echo "scripts/fuzz.sh: unknown argument $1" >&2
  usage >&2
  exit 2
fi
cd "$(dirname "$0")/.."
bash scripts/setup.sh

check=0
seconds=60
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${VX_FUZZ_BUILD_JOBS:-$(nproc)}"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    harnesses+=("$name")
  done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for name in "${harnesses[@]}"; do
  program="build/fuzz/fuzzers/$name"
  seeds="fuzz/corpus/$name"
  if [ ! -x "$program" ] || [ ! -d "$seeds" ]; then
    echo "no harness or corpus named $name" >&2
    exit 2
  fi
  if [ $check -eq 1 ]; then
    mapfile -t inputs < <(find "$seeds" -type f | sort)
    echo "=== $name: ${#inputs[@]} inputs ==="
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "=== $name: no inputs ==="
      status=1
      continue
    fi
    if ! "$program" -runs=1 "${inputs[@]}" >"build/fuzz/$name.check.log" 2>&1; then
      tail -n 60 "build/fuzz/$name.check.log"
      echo "=== $name: FAILED ==="
      status=1
    fi
  else
    work="build/fuzz/corpus/$name"
    findings="build/fuzz/findings/$name"
    mkdir -p "$work" "$findings"
    echo "=== $name: ${seconds} s ==="
    if ! "$program" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -artifact_prefix="$findings/" -print_final_stats=1 "$work" "$seeds"; then
      echo "=== $name: finding in $findings ==="
      status=1
    fi
  fi
done
exit $status

#!/usr/bin/env bash
# Formats the tree's C and C++ sources in place with the project's .clang-format.
# Usage: scripts/format.sh [--check]
#   --check  changes nothing; names the files that do not match and fails when there are any
set -euo pipefail
usage() {
  echo "usage: scripts/format.sh [--check]"
  echo "  formats the C and C++ sources of the tree in place with the project's .clang-format;"
  echo "  --check changes nothing, names the files that do not match and fails when there are any"
}
case "${1:-}" in
  -h | --help)
    usage
    exit 0
    ;;
  "" | --check) ;;
  *)
    echo "scripts/format.sh: unknown argument $1" >&2
    usage >&2
    exit 2
    ;;
esac
if [ $# -gt 1 ]; then
  echo "scripts/format.sh: unknown argument $2" >&2
  usage >&2
  exit 2
fi
cd "$(dirname "$0")/.."

files=()
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    [ -f "$f" ] && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- \
             '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
else
  while IFS= read -r -d '' f; do files+=("$f"); done < <(
    find . -path ./build -prune -o -type f \
      \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0)
fi
[ ${#files[@]} -eq 0 ] && exit 0

if [ "${1:-}" != "--check" ]; then
  exec clang-format -i "${files[@]}"
fi
if ! report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  # Each finding starts with "<file>:<line>:<column>: error:".
  unformatted=$(grep -oE '^[^: ]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u || true)
  if [ -n "$unformatted" ]; then
    echo "Not formatted (run scripts/format.sh):"
    sed 's/^/  /' <<<"$unformatted"
  else
    echo "$report"
  fi
  exit 1
fi

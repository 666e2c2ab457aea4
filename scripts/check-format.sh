#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format makes of it
# (.clang-format at the root), naming the files; `--fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
# Outside a git checkout (or one git refuses) there is no list to check:
# say so rather than pass over nothing.
listing=$(git ls-files '*.cpp' '*.h') || { echo "check-format: git cannot list the sources" >&2; exit 1; }
mapfile -t files <<< "$listing"
if [ "${#files[@]}" -eq 0 ] || [ -z "${files[0]}" ]; then
  echo "check-format: no C++ sources listed" >&2
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2> "$log"; then
  grep -oE '^[^ :]+\.(cpp|h):' "$log" | tr -d : | sort -u | sed 's/^/needs clang-format: /'
  echo "run: bash scripts/check-format.sh --fix"
  exit 1
fi

#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format makes of it
# (.clang-format at the root), naming the files; `--fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2> build-format.log; then
  grep -oE '^[^ :]+\.(cpp|h):' build-format.log | tr -d : | sort -u | sed 's/^/needs clang-format: /'
  echo "run: bash scripts/check-format.sh --fix"
  rm -f build-format.log
  exit 1
fi
rm -f build-format.log

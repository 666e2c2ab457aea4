#!/usr/bin/env bash
# Builds the daemon and its modules with -fstack-usage (no tests, no bench)
# and lists the largest stack frames of the product's functions. Fails when
# one is over the limit: every thread's stack is small on the camera, and a
# record or answer held inline in a frame is how the stacks once outgrew it.
# Usage: scripts/stack-usage.sh [build type, default Release] [how many, default 10]
# STACK_FRAME_LIMIT sets the limit in bytes (default 16384).
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-Release}"
shown="${2:-10}"
limit="${STACK_FRAME_LIMIT:-16384}"
dir="build/stack-usage-${type,,}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DBUILD_TESTING=OFF \
  -DMEDIARELAY_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS="-fstack-usage" > /dev/null
cmake --build "$dir" -j "${JOBS:-8}" > /dev/null
# Each .su line: file:line:column:function<TAB>bytes<TAB>kind. The tools'
# simulator is no part of the daemon and is left out.
frames=$(find "$dir" -name '*.su' -not -path '*/tools/*' -print0 | xargs -0 cat |
  awk -F'\t' '{ print $2 "\t" $3 "\t" $1 }' | sort -t$'\t' -k1,1nr)
echo "largest stack frames ($type):"
head -n "$shown" <<< "$frames"
over=$(awk -F'\t' -v limit="$limit" '$1 > limit' <<< "$frames")
if [ -n "$over" ]; then
  echo "frames over $limit bytes:"
  echo "$over"
  exit 1
fi

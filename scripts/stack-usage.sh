#!/usr/bin/env bash
# Lists the largest stack frames of the product's functions and fails when
# one is over the limit: every thread's stack is small on the camera, and a
# record or answer held inline in a frame is how the stacks once outgrew it.
#
#   scripts/stack-usage.sh [build type, default Release] [how many, default 10]
#     builds the daemon and its modules (no tests, no bench) into
#     build/stack-usage-<type> with -fstack-usage, then reads them
#   scripts/stack-usage.sh <build folder> [how many]
#     only reads a build configured with -DMEDIARELAY_STACK_USAGE=ON
#
# STACK_FRAME_LIMIT sets the limit in bytes (default 16384).
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-Release}"
shown="${2:-10}"
limit="${STACK_FRAME_LIMIT:-16384}"
if [ -d "$what" ]; then
  dir="$what"
else
  dir="build/stack-usage-${what,,}"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$what" -DBUILD_TESTING=OFF \
    -DMEDIARELAY_BUILD_BENCH=OFF -DMEDIARELAY_STACK_USAGE=ON > /dev/null
  cmake --build "$dir" -j "${JOBS:-8}" > /dev/null
fi
# Each .su line: file:line:column:function<TAB>bytes<TAB>kind. The tools'
# simulator, the tests, the benchmark and the fuzz targets are no part of
# the daemon and are left out.
frames=$(find "$dir" -name '*.su' -not -path '*/tools/*' -not -path '*/tests/*' \
  -not -path '*/bench/*' -not -path '*/fuzz/*' -not -path '*/_deps/*' -print0 | xargs -0 -r cat |
  awk -F'\t' '{ print $2 "\t" $3 "\t" $1 }' | sort -t$'\t' -k1,1nr)
if [ -z "$frames" ]; then
  echo "stack-usage: no .su files in $dir: configure it with -DMEDIARELAY_STACK_USAGE=ON" >&2
  exit 1
fi
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")
echo "largest stack frames (${type:-$dir}):"
head -n "$shown" <<< "$frames"
over=$(awk -F'\t' -v limit="$limit" '$1 > limit' <<< "$frames")
if [ -n "$over" ]; then
  echo "frames over $limit bytes:"
  echo "$over"
  exit 1
fi

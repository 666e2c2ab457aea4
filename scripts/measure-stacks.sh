#!/usr/bin/env bash
# Measures each thread's peak stack over the end-to-end suite: builds the
# given type into build/<type>, runs the suite with bench/stack_paint.cpp
# preloaded into every daemon it starts, and prints per thread the size the
# daemon asks for (core/threads.h), the highest peak of any run and the size
# the margin rule gives (the larger of twice the peak and the peak plus
# 64 KiB, rounded up to 16 KiB). Native builds only; not part of the tests.
#
#   bash scripts/measure-stacks.sh [Debug|Release] [e2e test files...]
#
# Each thread gets at least MEDIARELAY_STACK_PAINT_KIB (default 4096) while
# measured, so a thread beyond its size shows its peak instead of crashing;
# 0 gives each exactly its size. The raw reports stay in build/<type>/stacks/.
# The exit status is the suite's.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

type=Debug
case "${1:-}" in
  Debug | Release | RelWithDebInfo | MinSizeRel) type="$1"; shift ;;
esac
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(tests/e2e/)

dir=$(bash scripts/build.sh "$type" | tail -n 1)
reports="$root/$dir/stacks"
rm -rf "$reports"
mkdir -p "$reports"
chmod 777 "$reports"  # some tests run the daemon as an unprivileged user

status=0
MEDIARELAY_BIN="$root/$dir/daemon/mediarelay" MEDIARELAY_BUILD_DIR="$root/$dir" \
  MEDIARELAY_FAULT_LIB="$root/$dir/tests/support/libfault_inject.so" \
  MEDIARELAY_BUILD_TYPE="$type" \
  MEDIARELAY_E2E_PRELOAD="$root/$dir/bench/libstack-paint.so" \
  MEDIARELAY_STACK_REPORT_DIR="$reports" \
  MEDIARELAY_STACK_PAINT_KIB="${MEDIARELAY_STACK_PAINT_KIB:-4096}" \
  node testbed/store/with-store.mjs -- node --test --test-concurrency=6 "${files[@]}" \
  > "$reports/suite.log" 2>&1 || status=$?
echo "suite exit status $status (output in $dir/stacks/suite.log)"

echo "$type build, $(ls "$reports"/*.tsv 2> /dev/null | wc -l) daemon runs; sizes in KiB"
printf "%-34s %10s %10s %10s %6s\n" thread asked peak rule runs
cat "$reports"/*.tsv 2> /dev/null | awk -F '\t' '
  function kib(bytes) { return sprintf("%.1f", bytes / 1024) }
  {
    if ($4 > peak[$1]) peak[$1] = $4
    if ($2 > asked[$1]) asked[$1] = $2
    runs[$1]++
  }
  END {
    for (name in peak) {
      rule = peak[name] * 2
      if (rule < peak[name] + 65536) rule = peak[name] + 65536
      rule = int((rule + 16383) / 16384) * 16
      printf "%-34s %10s %10s %10d %6d\n", name, kib(asked[name]), kib(peak[name]), rule, runs[name]
    }
  }' | sort
exit "$status"

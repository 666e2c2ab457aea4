#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, then runs each one for a bounded
# time (FUZZ_SECONDS, default 60) from a scratch copy of its seed corpus, so
# the corpus in the repository only changes when someone adds a seed. Any
# crash, leak, time-out or sanitizer report fails the run; the input that
# caused it is kept under build/fuzz/findings/<target>/ for a unit test.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
dir=build/fuzz

# target binary (inside $dir) and its seed corpus
targets=(
  "rtos/fuzz/fuzz_event_intake rtos/fuzz/corpus/event_intake"
  "rtos/fuzz/fuzz_status_report rtos/fuzz/corpus/status_report"
  "cloud/fuzz/fuzz_answer cloud/fuzz/corpus/answer"
  "platform/host/fuzz/fuzz_event_record platform/host/fuzz/corpus/event_record"
  "upload/fuzz/fuzz_upload_form upload/fuzz/corpus/upload_form"
  "tools/fuzz/fuzz_scenario tools/fuzz/corpus/scenario"
)

cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Asan -DMEDIARELAY_FUZZ=ON -DMEDIARELAY_BUILD_TESTS=OFF > /dev/null
names=()
for entry in "${targets[@]}"; do names+=("$(basename "${entry%% *}")"); done
cmake --build "$dir" -j "$(nproc)" --target "${names[@]}"

# A report must end the target with an error, never scroll past.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for entry in "${targets[@]}"; do
  binary="$dir/${entry%% *}"
  seeds="${entry#* }"
  name=$(basename "$binary")
  corpus="$scratch/$name"
  findings="$dir/findings/$name"
  log="$dir/findings/$name.log"
  mkdir -p "$corpus" "$findings"
  cp -R "$seeds/." "$corpus/"
  echo "=== $name: ${seconds}s ==="
  status=0
  "$binary" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" > "$log" 2>&1 || status=$?
  # The summary lines: runs, coverage, and the report if there was one.
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|ERROR|runtime error|SUMMARY' \
    "$log" || true
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    echo "!!! $name failed (exit $status); log: $log; inputs: $findings/"
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets with findings: ${failed[*]}"
  exit 1
fi
echo "all fuzz targets ran clean"

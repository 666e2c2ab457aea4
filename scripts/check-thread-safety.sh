#!/usr/bin/env bash
# Builds the daemon, its modules, the unit tests and the fuzz targets with
# clang's thread-safety analysis, its findings as errors: shared data read or
# written without the lock that guards it (core/shared_state.h) does not
# compile, in a test no more than in the daemon. Compile only, nothing runs:
# the analysis is the whole point of this build.
set -euo pipefail
cd "$(dirname "$0")/.."

# The fuzz targets need their libraries instrumented for the fuzzer, which
# the unit tests cannot link against: a second build compiles them alone.
analyse() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DMEDIARELAY_WERROR=ON -DCMAKE_CXX_FLAGS="-Wthread-safety" \
    "$@" > /dev/null
}
analyse build/thread-safety -DMEDIARELAY_BUILD_TESTS=ON -DMEDIARELAY_FUZZ=OFF
cmake --build build/thread-safety -j "${JOBS:-$(nproc)}"
analyse build/thread-safety-fuzz -DMEDIARELAY_BUILD_TESTS=OFF -DMEDIARELAY_FUZZ=ON \
  -DMEDIARELAY_BUILD_BENCH=OFF
cmake --build build/thread-safety-fuzz -j "${JOBS:-$(nproc)}" --target fuzz_event_intake \
  fuzz_status_report fuzz_answer fuzz_event_record fuzz_upload_form fuzz_scenario

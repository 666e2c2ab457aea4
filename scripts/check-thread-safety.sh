#!/usr/bin/env bash
# Builds the daemon, its modules, the unit tests and the fuzz targets with
# clang's thread-safety analysis, its findings as errors: shared data read or
# written without the lock that guards it (core/shared_state.h) does not
# compile, in a test no more than in the daemon. Compile only, nothing runs:
# the analysis is the whole point of this build.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/thread-safety
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DMEDIARELAY_BUILD_TESTS=ON -DMEDIARELAY_FUZZ=ON \
  -DMEDIARELAY_BUILD_BENCH=ON -DMEDIARELAY_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-Wthread-safety" > /dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}"

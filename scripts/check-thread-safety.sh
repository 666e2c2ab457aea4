#!/usr/bin/env bash
# Builds the daemon and its modules with clang's thread-safety analysis, its
# findings as errors: shared data read or written without the lock that
# guards it (core/shared_state.h) does not compile. Compile only, no tests
# run: the analysis is the whole point of this build.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build/thread-safety
cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DMEDIARELAY_BUILD_TESTS=OFF -DMEDIARELAY_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-Wthread-safety" > /dev/null
cmake --build "$dir" -j "$(nproc)"

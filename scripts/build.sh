#!/usr/bin/env bash
# Configures and builds one build type into build/<type> (Debug, Asan or Tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-Debug}"
dir="build/${type,,}"
# -Werror=dev: a policy CMake would warn about (behaviour newer than the
# floor in CMakeLists.txt) fails the configure.
cmake -S . -B "$dir" -Werror=dev -DCMAKE_BUILD_TYPE="$type" -DMEDIARELAY_WERROR="${MEDIARELAY_WERROR:-OFF}" > /dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"

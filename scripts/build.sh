#!/usr/bin/env bash
# Configures and builds one build type into build/<type> (Debug, Asan or Tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-Debug}"
dir="build/${type,,}"
# The Debug build writes its frame sizes too, for scripts/stack-usage.sh to
# read without a build of its own. -Werror=dev: a policy CMake would warn
# about (behaviour newer than the floor in CMakeLists.txt) fails the configure.
stack_usage=OFF
[ "$type" = Debug ] && stack_usage=ON
cmake -S . -B "$dir" -Werror=dev -DCMAKE_BUILD_TYPE="$type" -DMEDIARELAY_WERROR="${MEDIARELAY_WERROR:-OFF}" \
  -DMEDIARELAY_STACK_USAGE="$stack_usage" > /dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"

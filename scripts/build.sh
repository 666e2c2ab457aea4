#!/usr/bin/env bash
# Configures and builds one build type into build/<type> (Debug, Asan or Tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
type="${1:-Debug}"
dir="build/${type,,}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DMEDIARELAY_WERROR="${MEDIARELAY_WERROR:-OFF}" > /dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"

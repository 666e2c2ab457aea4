#!/usr/bin/env bash
# The quick loop while developing: one Debug build in build/debug (configured
# the first time), then its unit tests and the end-to-end suite through ctest
# (one entry per end-to-end file, e2e/<file stem>). Installs nothing: run
# scripts/install-deps.sh once first. Arguments go to ctest, e.g. -E '^e2e/'
# for the unit tests alone, -R '^e2e/' for the suite, -R e2e/parking for one file.
#
#   bash scripts/quick-test.sh [ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/debug
if [ ! -d node_modules/@aws-sdk ]; then
  echo "quick-test: the npm packages are missing: run bash scripts/install-deps.sh once" >&2
  exit 1
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug > /dev/null
fi
cmake --build "$dir" -j "$(nproc)"
cd "$dir"
# Six slots, as many end-to-end files at once as the suite ran before it was
# split; the heaviest files take two (tests/e2e/CMakeLists.txt).
exec ctest --output-on-failure -j 6 "$@"

#!/usr/bin/env bash
# The benchmark (not part of the tests): builds a Release daemon and the bench
# programs, then measures the daemon against curl on loopback and writes
# bench/RESULTS.md. Takes about 6 minutes; --quick tries the machinery on
# small sizes in a minute and writes bench/out/RESULTS-quick.md instead.
#
#   bash scripts/bench.sh [--quick]
#   bash scripts/bench.sh --link [--quick] [--before DAEMON] [--after DAEMON [--after-note TEXT]]
#
# --link measures only the upload pipeline over an emulated phone link (two
# round trips and rates, a few minutes) and writes its section of
# bench/RESULTS.md; "before" is this tree's daemon unless --before names
# another, --after adds a second daemon beside it.
#
# With the ARM cross compiler installed (scripts/install-arm-deps.sh), the
# ARM binary's stripped size is reported too.
set -euo pipefail
cd "$(dirname "$0")/.."

MEDIARELAY_WITH_STORE=0 bash scripts/install-deps.sh
if ! command -v nginx > /dev/null || ! command -v valgrind > /dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  # The package would start its own nginx on port 80; the benchmark runs its own.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nginx-light valgrind
fi

dir=build/bench-release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMEDIARELAY_BUILD_TESTS=OFF > /dev/null
cmake --build "$dir" -j "$(nproc)"

args=("$dir")
if [[ " $* " != *" --link "* ]] && command -v arm-linux-gnueabihf-g++ > /dev/null; then
  arm=build/bench-arm-release
  cmake -S . -B "$arm" -DCMAKE_BUILD_TYPE=Release -DMEDIARELAY_BUILD_TESTS=OFF \
    -DMEDIARELAY_BUILD_BENCH=OFF -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" > /dev/null
  cmake --build "$arm" -j "$(nproc)" --target mediarelay
  args+=(--arm-binary "$arm/daemon/mediarelay")
fi
node bench/run.mjs "${args[@]}" "$@"

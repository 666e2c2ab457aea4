#!/usr/bin/env bash
# The benchmark (not part of the tests): builds a Release daemon and the bench
# programs, then measures the daemon against curl on loopback and writes
# bench/RESULTS.md. Takes about 6 minutes; --quick tries the machinery on
# small sizes in a minute and writes bench/out/RESULTS-quick.md instead.
#
#   bash scripts/bench.sh [--quick]
#   bash scripts/bench.sh --link [--quick] [--before DAEMON] [--after DAEMON [--after-note TEXT]]
#   bash scripts/bench.sh --sizes
#
# --link measures only the upload pipeline over an emulated phone link (two
# round trips and rates, a few minutes) and writes its section of
# bench/RESULTS.md; "before" is this tree's daemon unless --before names
# another, --after adds a second daemon beside it.
#
# The stripped sizes (a full run, or --sizes alone in a few minutes) are of
# the daemon built RelWithDebInfo for x86-64 and for each ARM architecture
# whose cross compiler is installed (scripts/install-arm-deps.sh armhf|arm64).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
case " $* " in
  *" --link "*) mode=link ;;
  *" --sizes "*) mode=sizes ;;
esac

MEDIARELAY_WITH_STORE=0 bash scripts/install-deps.sh
args=()
if [ "$mode" != sizes ]; then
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
  args+=("$dir")
fi

# The daemon as a device image takes it: RelWithDebInfo, stripped afterwards;
# the linker's map beside it tells what each part costs.
size_build() {
  local arch="$1" dir="build/bench-size-$1"
  shift
  mkdir -p "$dir/daemon"  # the configure step's trial links write the map too
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEDIARELAY_BUILD_TESTS=OFF \
    -DMEDIARELAY_BUILD_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map,$PWD/$dir/daemon/mediarelay.map" "$@" > /dev/null
  cmake --build "$dir" -j "$(nproc)" --target mediarelay
  args+=(--size-binary "$arch=$dir/daemon/mediarelay")
}
if [ "$mode" != link ]; then
  size_build x86_64
  if command -v arm-linux-gnueabihf-g++ > /dev/null; then
    size_build armhf -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake"
  fi
  if command -v aarch64-linux-gnu-g++ > /dev/null; then
    size_build arm64 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
  fi
fi
node bench/run.mjs "${args[@]}" "$@"

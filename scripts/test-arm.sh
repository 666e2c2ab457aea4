#!/usr/bin/env bash
# Cross-builds the daemon for ARM Linux and tests it under qemu: the unit
# tests through ctest, then the end-to-end suite with the ARM daemon while the
# test bed (node, the test cloud, the S3 store, the RTOS peer) stays native.
# Any failure fails the run.
#
#   bash scripts/test-arm.sh [armhf|arm64] [Debug|Release]
#
# armhf (32-bit, the default; build/arm-<type>) or arm64 (64-bit;
# build/arm64-<type>), named as Debian names the architectures.
#
# MEDIARELAY_ARM_E2E_PATTERN, when set, runs only the end-to-end cases whose
# names match it (node's --test-name-pattern); unset runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

arch=armhf
case "${1:-}" in
  armhf | arm64) arch="$1"; shift ;;
esac
case "$arch" in
  armhf) toolchain=arm-linux-gnueabihf qemu_name=qemu-arm dir_prefix=arm ;;
  arm64) toolchain=aarch64-linux-gnu qemu_name=qemu-aarch64 dir_prefix=arm64 ;;
esac
type="${1:-Debug}"

bash scripts/install-deps.sh
bash scripts/install-arm-deps.sh "$arch"

dir="$root/build/$dir_prefix-${type,,}"
cmake -S . -B "$dir" -Werror=dev -DCMAKE_BUILD_TYPE="$type" -DMEDIARELAY_WERROR="${MEDIARELAY_WERROR:-OFF}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" > /dev/null
cmake --build "$dir" -j "$(nproc)"

echo "=== $arch unit tests under $qemu_name ==="
# The e2e/ entries that ctest knows would start the ARM binary directly; the
# suite runs below, through the emulator.
(cd "$dir" && ctest --output-on-failure -j "$(nproc)" -E '^e2e/')

echo "=== end to end: $arch daemon under $qemu_name, native test bed ==="
# There is no binfmt handler, so the suite gets a launcher instead of the ARM
# file. exec keeps one process: the test's signals reach qemu, which hands
# them to the daemon, and the exit status is the daemon's.
# A device image (the build's MEDIARELAY_SYSROOT) brings its own loader and
# C library, as in the toolchain file's emulator line.
sysroot=$(sed -n 's/^MEDIARELAY_SYSROOT:PATH=//p' "$dir/CMakeCache.txt")
qemu="$qemu_name"
if [ -n "$sysroot" ]; then
  qemu="$qemu_name -L \"$sysroot\""
fi
# Some tests run the daemon as an unprivileged user, who must be able to read
# the launcher and the ARM file; the clone may sit in a private folder, so
# both go to a folder of their own that anyone can read.
run_dir=$(mktemp -d "/tmp/mediarelay-$arch.XXXXXX")
trap 'rm -rf "$run_dir"' EXIT
chmod 755 "$run_dir"
cp "$dir/daemon/mediarelay" "$run_dir/mediarelay"
launcher="$run_dir/mediarelay-under-qemu"
cat > "$launcher" << EOF
#!/bin/sh
exec $qemu "$run_dir/mediarelay" "\$@"
EOF
chmod 755 "$launcher"

pattern=()
if [ -n "${MEDIARELAY_ARM_E2E_PATTERN:-}" ]; then
  pattern=(--test-name-pattern="$MEDIARELAY_ARM_E2E_PATTERN")
fi
MEDIARELAY_BIN="$launcher" MEDIARELAY_BUILD_TYPE="$type" \
  node --test --test-concurrency=4 "${pattern[@]}" tests/e2e/

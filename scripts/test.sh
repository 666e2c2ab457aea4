#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test (unit and end to end)
# in the normal build and in the sanitizer builds. Any failure or sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Style first: a source clang-format would change fails in seconds, not after the builds.
bash scripts/check-format.sh

# A sanitizer report must fail the run, never scroll past.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=86"
# A new compiler warning fails the run instead of scrolling past.
export MEDIARELAY_WERROR=ON

# With build types as arguments only those run; with none, the whole CI set:
# the native, AddressSanitizer and ThreadSanitizer builds, the fuzz targets,
# the device build with the vendor's notifier, clang's thread-safety
# analysis, the 32-bit and 64-bit ARM builds under emulation, the Debian
# packages and the package booted under systemd.
if [ $# -gt 0 ]; then
  types=("$@")
else
  types=(Debug Asan Tsan)
fi
for type in "${types[@]}"; do
  echo "=== $type build ==="
  dir=$(bash scripts/build.sh "$type" | tail -n 1)
  # The Debug build's suite starts every daemon under `ulimit -s 128`, as a
  # camera image may: the main thread and any thread the C library sizes by
  # default (libcurl's resolver) must fit, whatever the daemon's own sizes.
  # Six slots: see scripts/quick-test.sh.
  stack_kib=
  if [ "$type" = Debug ]; then stack_kib=128; fi
  (cd "$dir" && MEDIARELAY_E2E_STACK_KIB="$stack_kib" ctest --output-on-failure -j 6)
  # No product function's frame over 16 KiB: read from the build just made.
  if [ "$type" = Debug ]; then bash scripts/stack-usage.sh "$dir"; fi
done
if [ $# -eq 0 ]; then
  echo "=== fuzz targets ==="
  bash scripts/fuzz.sh
  echo "=== device build with the vendor's notifier (a stub library), about 1 minute ==="
  bash scripts/test-vendor-build.sh
  echo "=== thread-safety analysis (clang, compile only) ==="
  bash scripts/check-thread-safety.sh
  echo "=== ARM build under qemu-arm ==="
  bash scripts/test-arm.sh
  echo "=== 64-bit ARM build under qemu-aarch64 ==="
  bash scripts/test-arm.sh arm64
  echo "=== Debian packages (amd64 installed and removed, armhf and arm64 inspected) ==="
  bash scripts/test-package.sh
  bash scripts/stack-usage.sh build/package-amd64  # the Release build the package was made of
  echo "=== the amd64 package in a Debian 12 root booted with systemd (systemd-nspawn) ==="
  bash scripts/test-systemd.sh
fi

#!/usr/bin/env bash
# The device build (-DMEDIARELAY_VENDOR_NOTIFIER=ON) as the Yocto and Buildroot
# recipes configure it, and with the tests and benchmarks on as well: each
# builds everything it configures, with no target named. The vendor's
# library is a stub made here from the call header, so the link proves the
# header and the daemon agree on every call. The unit tests run too; the
# end-to-end suite needs the host event link and is not configured.
#
#   bash scripts/test-vendor-build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install-deps.sh

fail() {
  echo "test-vendor-build: $*" >&2
  exit 1
}

stub="$root/build/vendor-stub"
rm -rf "$stub"
mkdir -p "$stub/lib"
# Every call fails, as a notifier with no RTOS behind it would.
cat > "$stub/stub.cpp" << 'EOF'
#include "amba_event_notifier.h"

int AmbaEventNotify_Init(void) { return -1; }
int AmbaEventNotifier_Reg_cbEvent(AmbaEventCallback, int) { return -1; }
int AmbaEventNotifier_ExecEventProcess(void) { return -1; }
int AmbaEventNotify_Release(void) { return -1; }
int AmbaEventNotify_Send(uint32_t, const void*, uint32_t) { return -1; }
EOF
c++ -std=c++17 -Wall -Wextra -Werror -shared -fPIC -I "$root/platform/include" \
  "$stub/stub.cpp" -o "$stub/lib/libambaeventnotifier.so"

version=$(sed -n 's/^project(mediarelay VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
for row in "recipe -DMEDIARELAY_BUILD_TESTS=OFF -DMEDIARELAY_BUILD_BENCH=OFF" "everything"; do
  read -r name options <<< "$row"
  dir="$root/build/vendor-$name"
  echo "=== vendor notifier build: $name ==="
  # shellcheck disable=SC2086  # the options are words
  cmake -S . -B "$dir" -Werror=dev -DCMAKE_BUILD_TYPE=Release -DMEDIARELAY_WERROR="${MEDIARELAY_WERROR:-OFF}" \
    -DMEDIARELAY_VENDOR_NOTIFIER=ON -DCMAKE_LIBRARY_PATH="$stub/lib" $options > /dev/null
  cmake --build "$dir" -j "$(nproc)"
  daemon="$dir/daemon/mediarelay"
  readelf -d "$daemon" | grep -q 'NEEDED.*\[libambaeventnotifier\.so\]' ||
    fail "$daemon does not link the vendor's library"
  answer=$(LD_LIBRARY_PATH="$stub/lib" "$daemon" --version)
  [ "$answer" = "mediarelay $version" ] || fail "--version says $answer"
  [ ! -e "$dir/tools/rtos-sim" ] || fail "the device build made the host link's simulator"
done
(cd "$root/build/vendor-everything" && ctest --output-on-failure -j 4)

# Cross build for 32-bit ARM Linux (hard-float EABI), the camera's Linux side.
#
#   cmake -S . -B build/arm-debug -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Libraries: Debian's multiarch armhf packages, or MEDIARELAY_SYSROOT; tests
# run under qemu-arm (see cross-linux.cmake). The 32-bit target gets 64-bit
# time and file offsets from cmake/time64.cmake.

set(CMAKE_SYSTEM_PROCESSOR arm)
set(MEDIARELAY_CROSS_TRIPLE arm-linux-gnueabihf)
set(MEDIARELAY_DEBIAN_ARCH armhf)
set(MEDIARELAY_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

# Cross build for 64-bit ARM Linux, the Linux side of the newer camera chips.
#
#   cmake -S . -B build/arm64-debug -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Libraries: Debian's multiarch arm64 packages, or MEDIARELAY_SYSROOT; tests
# run under qemu-aarch64 (see cross-linux.cmake). time_t and off_t are 64 bits
# on this target without asking.

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MEDIARELAY_CROSS_TRIPLE aarch64-linux-gnu)
set(MEDIARELAY_DEBIAN_ARCH arm64)
set(MEDIARELAY_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

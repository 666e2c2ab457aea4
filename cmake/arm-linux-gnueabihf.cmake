# Cross build for 32-bit ARM Linux (hard-float EABI), the camera's Linux side.
#
#   cmake -S . -B build/arm-debug -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# By default the libraries come from Debian's multiarch armhf packages
# (scripts/install-arm-deps.sh). Set MEDIARELAY_SYSROOT (a cache variable or
# the environment) to a copy of the device's root file system to build against
# the device's own libraries instead.
#
# There is no binfmt handler on the build machines, so every ARM program is
# started through qemu-arm explicitly: CMake puts the emulator in front of
# test runs and of GoogleTest's test discovery.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(MEDIARELAY_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${MEDIARELAY_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MEDIARELAY_CROSS_TRIPLE}-g++)
# Both Debian's multiarch tree and Debian-derived device images keep their
# libraries, pkg-config files and CMake packages under lib/<triple>.
set(CMAKE_LIBRARY_ARCHITECTURE ${MEDIARELAY_CROSS_TRIPLE})

if(NOT DEFINED MEDIARELAY_SYSROOT AND DEFINED ENV{MEDIARELAY_SYSROOT})
  set(MEDIARELAY_SYSROOT "$ENV{MEDIARELAY_SYSROOT}")
endif()
set(MEDIARELAY_SYSROOT "${MEDIARELAY_SYSROOT}" CACHE PATH
  "Root file system of the target device; empty: Debian's multiarch armhf libraries")
# try_compile projects read this file again; they must see the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MEDIARELAY_SYSROOT)

find_program(MEDIARELAY_QEMU_ARM qemu-arm)
if(NOT MEDIARELAY_QEMU_ARM)
  # Building still works; only running the tests needs the emulator.
  set(MEDIARELAY_QEMU_ARM qemu-arm)
endif()

if(MEDIARELAY_SYSROOT)
  set(CMAKE_SYSROOT "${MEDIARELAY_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${MEDIARELAY_SYSROOT}")
  # pkg-config reports paths inside the image; the prefix maps them to where
  # the image lies on this machine.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${MEDIARELAY_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
    "${MEDIARELAY_SYSROOT}/usr/lib/${MEDIARELAY_CROSS_TRIPLE}/pkgconfig:${MEDIARELAY_SYSROOT}/usr/lib/pkgconfig:${MEDIARELAY_SYSROOT}/usr/share/pkgconfig")
  # The image brings its own loader and C library, so qemu must take both
  # from there; mixing them with the machine's armhf glibc crashes.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MEDIARELAY_QEMU_ARM};-L;${MEDIARELAY_SYSROOT}")
else()
  # The armhf packages install under / beside the native ones; the compiler
  # already searches the lib/<triple> and include/<triple> folders, so there
  # is no sysroot to set.
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${MEDIARELAY_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
  # No -L: the multiarch loader /lib/ld-linux-armhf.so.3 finds the armhf
  # libraries itself, while -L /usr/arm-linux-gnueabihf would pair it with
  # the cross toolchain's separate glibc build and crash.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MEDIARELAY_QEMU_ARM}")
endif()
# A developer's PKG_CONFIG_PATH would add native .pc files ahead of the ARM ones.
unset(ENV{PKG_CONFIG_PATH})

# Programs run on the build machine; libraries, headers and packages come
# from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

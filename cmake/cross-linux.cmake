# The part the ARM toolchain files share. Before including it a toolchain file
# sets CMAKE_SYSTEM_PROCESSOR, MEDIARELAY_CROSS_TRIPLE (the GNU triple, which
# names both the compiler and the multiarch folders), MEDIARELAY_DEBIAN_ARCH
# (Debian's name for the architecture) and MEDIARELAY_QEMU_NAME (the
# user-mode emulator that runs the target's programs).
#
# By default the libraries come from Debian's multiarch packages of that
# architecture (scripts/install-arm-deps.sh). Set MEDIARELAY_SYSROOT (a cache
# variable or the environment) to a copy of the device's root file system to
# build against the device's own libraries instead.
#
# There is no binfmt handler on the build machines, so every target program
# is started through the emulator explicitly: CMake puts it in front of test
# runs and of GoogleTest's test discovery.

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${MEDIARELAY_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${MEDIARELAY_CROSS_TRIPLE}-g++)
# Both Debian's multiarch tree and Debian-derived device images keep their
# libraries, pkg-config files and CMake packages under lib/<triple>.
set(CMAKE_LIBRARY_ARCHITECTURE ${MEDIARELAY_CROSS_TRIPLE})

if(NOT DEFINED MEDIARELAY_SYSROOT AND DEFINED ENV{MEDIARELAY_SYSROOT})
  set(MEDIARELAY_SYSROOT "$ENV{MEDIARELAY_SYSROOT}")
endif()
set(MEDIARELAY_SYSROOT "${MEDIARELAY_SYSROOT}" CACHE PATH
  "Root file system of the target device; empty: Debian's multiarch ${MEDIARELAY_DEBIAN_ARCH} libraries")
# try_compile projects read this file again; they must see the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MEDIARELAY_SYSROOT)

find_program(MEDIARELAY_QEMU ${MEDIARELAY_QEMU_NAME})
if(NOT MEDIARELAY_QEMU)
  # Building still works; only running the tests needs the emulator.
  set(MEDIARELAY_QEMU ${MEDIARELAY_QEMU_NAME})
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
  # from there; mixing them with the machine's multiarch glibc crashes.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MEDIARELAY_QEMU};-L;${MEDIARELAY_SYSROOT}")
else()
  # The multiarch packages install under / beside the native ones; the
  # compiler already searches the lib/<triple> and include/<triple> folders,
  # so there is no sysroot to set.
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
  set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${MEDIARELAY_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
  # No -L: the multiarch loader under /lib finds the target's libraries
  # itself, while -L /usr/<triple> would pair it with the cross toolchain's
  # separate glibc build and crash.
  set(CMAKE_CROSSCOMPILING_EMULATOR "${MEDIARELAY_QEMU}")
endif()
# A developer's PKG_CONFIG_PATH would add native .pc files ahead of the ARM ones.
unset(ENV{PKG_CONFIG_PATH})

# Programs run on the build machine; libraries, headers and packages come
# from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

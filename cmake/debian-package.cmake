# The Debian package of the daemon: `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (the unit and the init script carry the paths
# of that configuration; cpack refuses any other). The same rules give the
# amd64, armhf and arm64 packages: the architecture follows the compiler the
# build uses.

# dpkg-architecture maps the compiler's GNU triple (x86_64-linux-gnu,
# arm-linux-gnueabihf, aarch64-linux-gnu, ...) to the Debian name; without
# dpkg the common processors are mapped here.
function(mediarelay_debian_architecture out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  find_program(MEDIARELAY_DPKG_ARCHITECTURE dpkg-architecture)
  if(MEDIARELAY_DPKG_ARCHITECTURE AND triple)
    execute_process(COMMAND ${MEDIARELAY_DPKG_ARCHITECTURE} -t${triple} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND arch)
      set(${out} ${arch} PARENT_SCOPE)
      return()
    endif()
  endif()
  set(processor "${CMAKE_SYSTEM_PROCESSOR}")
  if(processor MATCHES "^(x86_64|AMD64|amd64)$")
    set(arch amd64)
  elseif(processor MATCHES "^(aarch64|arm64)$")
    set(arch arm64)
  elseif(processor MATCHES "^arm" AND triple MATCHES "hf$")
    set(arch armhf)
  elseif(processor MATCHES "^arm")
    set(arch armel)
  elseif(processor MATCHES "^i.86$")
    set(arch i386)
  else()
    set(arch ${processor})
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

mediarelay_debian_architecture(MEDIARELAY_DEB_ARCH)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mediarelay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cloud link of a dash camera's RTOS")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "The Linux-side daemon of a dual-OS dash camera: takes the RTOS's events,\nruns the cloud operations over verified HTTPS, uploads the recorded videos\nto their presigned S3 targets and reports every outcome to the RTOS.")
set(MEDIARELAY_PACKAGE_MAINTAINER "mediarelay developers <mediarelay@example.com>" CACHE STRING
  "Maintainer field of the Debian package: who answers for the packages you ship, as 'Name <address>'")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MEDIARELAY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MEDIARELAY_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The daemon's files and the package's documents; not the simulator.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};daemon;/"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian-docs;/")
# Read by cpack itself: a package of a /usr/local configuration would put
# the unit and the conffiles where no Debian system looks for them.
set(CPACK_MEDIARELAY_CONFIGURED_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian-package-prefix.cmake)
# The library dependencies come from the binary, for any architecture whose
# libraries dpkg knows (Debian's multiarch packages).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# The maintainer scripts start and stop the SysV script through
# invoke-rc.d --skip-systemd-native, which init-system-helpers has since 1.54;
# it must be there before the scripts run, hence a pre-dependency.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")

# The settings file, the init script and the logrotate snippet are the
# admin's: dpkg keeps their changes across upgrades.
set(MEDIARELAY_CONFFILES
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/mediarelay\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d/mediarelay\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/mediarelay\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles "${MEDIARELAY_CONFFILES}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)

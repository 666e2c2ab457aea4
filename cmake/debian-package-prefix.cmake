# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): the Debian
# package is made only from a build configured for /usr, the prefix its unit,
# init script and conffiles name.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT (CPACK_MEDIARELAY_CONFIGURED_PREFIX STREQUAL "/usr"
                                           AND CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr"))
  message(FATAL_ERROR "The Debian package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr; "
    "this one is configured for ${CPACK_MEDIARELAY_CONFIGURED_PREFIX}")
endif()

# On 32-bit targets glibc keeps time_t and off_t at 32 bits unless asked:
# the daemon's clocks would wrap in January 2038 and a video over 2 GiB could
# not be opened or measured. glibc 2.34 and later switch both with these two
# definitions (the first is required by the second). The 64-bit build has
# them already.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)

  # Prove the C library honours them instead of trusting it: an older glibc
  # ignores _TIME_BITS silently.
  include(CheckTypeSize)
  set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
  set(CMAKE_REQUIRED_QUIET ON)
  check_type_size(time_t MEDIARELAY_SIZEOF_TIME_T LANGUAGE CXX)
  check_type_size(off_t MEDIARELAY_SIZEOF_OFF_T LANGUAGE CXX)
  # Byte counts and offsets of the upload travel as curl_off_t; libcurl
  # fixes its width itself, independent of the definitions above.
  set(CMAKE_REQUIRED_INCLUDES ${CURL_INCLUDE_DIRS})
  set(CMAKE_EXTRA_INCLUDE_FILES curl/curl.h)
  check_type_size(curl_off_t MEDIARELAY_SIZEOF_CURL_OFF_T LANGUAGE CXX)
  unset(CMAKE_EXTRA_INCLUDE_FILES)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_QUIET)
  unset(CMAKE_REQUIRED_DEFINITIONS)

  foreach(type TIME_T OFF_T CURL_OFF_T)
    if(NOT MEDIARELAY_SIZEOF_${type} EQUAL 8)
      message(FATAL_ERROR "${type} is '${MEDIARELAY_SIZEOF_${type}}' bytes on this target, not 8: "
        "the C library or libcurl does not give 64-bit time and file offsets")
    endif()
  endforeach()
endif()

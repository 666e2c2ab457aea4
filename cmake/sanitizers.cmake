# Sanitizer builds are ordinary build types, so CI and developers pick them with
# -DCMAKE_BUILD_TYPE=Asan or =Tsan. These are defaults only: a value a user set
# on the command line or in the cache stays as they set it.
#
# project() already made an empty cache entry for the flags of the build type
# being configured (CMake has no defaults for a type it does not know), so a
# plain cache default would never take: an empty entry is filled in instead.
# Without this a fresh Asan or Tsan build is an unsanitized -O0 build.
function(mediarelay_sanitizer_default name value help)
  if(NOT DEFINED CACHE{${name}} OR "$CACHE{${name}}" STREQUAL "")
    set(${name} "${value}" CACHE STRING "${help}" FORCE)
  endif()
endfunction()

set(_san_common "-O1 -g -fno-omit-frame-pointer")
set(_asan "-fsanitize=address,undefined")
set(_tsan "-fsanitize=thread")
mediarelay_sanitizer_default(CMAKE_CXX_FLAGS_ASAN "${_san_common} ${_asan} -fno-sanitize-recover=all"
  "C++ flags of the AddressSanitizer + UndefinedBehaviorSanitizer build")
mediarelay_sanitizer_default(CMAKE_C_FLAGS_ASAN "${_san_common} ${_asan} -fno-sanitize-recover=all"
  "C flags of the AddressSanitizer + UndefinedBehaviorSanitizer build")
mediarelay_sanitizer_default(CMAKE_EXE_LINKER_FLAGS_ASAN "${_asan}"
  "Executable link flags of the Asan build")
mediarelay_sanitizer_default(CMAKE_SHARED_LINKER_FLAGS_ASAN "${_asan}"
  "Shared-library link flags of the Asan build")
mediarelay_sanitizer_default(CMAKE_CXX_FLAGS_TSAN "${_san_common} ${_tsan}"
  "C++ flags of the ThreadSanitizer build")
mediarelay_sanitizer_default(CMAKE_C_FLAGS_TSAN "${_san_common} ${_tsan}"
  "C flags of the ThreadSanitizer build")
mediarelay_sanitizer_default(CMAKE_EXE_LINKER_FLAGS_TSAN "${_tsan}"
  "Executable link flags of the Tsan build")
mediarelay_sanitizer_default(CMAKE_SHARED_LINKER_FLAGS_TSAN "${_tsan}"
  "Shared-library link flags of the Tsan build")

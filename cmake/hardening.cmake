# The daemon parses what the cloud and the RTOS send it, so every build that
# can ship is hardened the way distributions build their programs, whatever
# flags the packager passes (CPack passes none):
#
# - stack protector on every function with an array or an address taken;
# - _FORTIFY_SOURCE: glibc's checked copies of the string, memory and printf
#   calls (level 3 where the compiler sizes dynamic objects, else 2). It
#   needs optimisation, so it is on for the optimised build types only, and
#   with no build type when the packager's flags optimise (Yocto sets none);
# - stack clash protection: a large frame probes each page it reserves, so a
#   deep stack cannot step over the guard page into another mapping;
# - position-independent executable, so the loader can place it anywhere;
# - full RELRO with BIND_NOW: every symbol is bound at start-up and the
#   relocated tables are read-only after it.
#
# Off for the sanitizer and fuzz builds: they hunt bugs instead of shipping,
# and the sanitizers' own interceptors replace the checked calls.
option(MEDIARELAY_HARDENING "Build with stack protector, _FORTIFY_SOURCE, stack clash protection, PIE and full RELRO" ON)

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

if(NOT MEDIARELAY_HARDENING OR MEDIARELAY_FUZZ OR CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
  return()
endif()

# A flag the compiler only warns about (one this target does not support)
# counts as missing.
set(CMAKE_REQUIRED_QUIET ON)
set(CMAKE_REQUIRED_FLAGS -Werror)
foreach(flag -fstack-protector-strong -fstack-clash-protection)
  string(MAKE_C_IDENTIFIER "MEDIARELAY_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported})
    add_compile_options(${flag})
  else()
    message(STATUS "Hardening: ${CMAKE_CXX_COMPILER_ID} does not take ${flag} for this target")
  endif()
endforeach()

check_cxx_source_compiles([[
#if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
#error no dynamic object sizes
#endif
int main() { return 0; }
]] MEDIARELAY_HAS_FORTIFY_3)
if(MEDIARELAY_HAS_FORTIFY_3)
  set(MEDIARELAY_FORTIFY_LEVEL 3)
else()
  set(MEDIARELAY_FORTIFY_LEVEL 2)
endif()
# Some compilers and packagers' flags define it already; undefining first
# avoids a redefinition warning and makes the level ours.
set(optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
if(NOT CMAKE_BUILD_TYPE AND CMAKE_CXX_FLAGS MATCHES "(^| )-O[1-9sz]")
  set(optimised 1)
endif()
add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>"
  "$<${optimised}:-D_FORTIFY_SOURCE=${MEDIARELAY_FORTIFY_LEVEL}>")

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(LINKER:-z,relro LINKER:-z,now)

unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
unset(optimised)

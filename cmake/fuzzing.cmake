# libFuzzer targets beside the code they exercise. Each subsystem that has a
# fuzz/ folder includes this file, instruments its library and adds the folder.
# Meant for the address+undefined build: -DCMAKE_BUILD_TYPE=Asan, with clang.
include_guard(GLOBAL)

option(MEDIARELAY_FUZZ "Build the libFuzzer targets (clang only, with -DCMAKE_BUILD_TYPE=Asan)" OFF)

if(MEDIARELAY_FUZZ)
  # libFuzzer ships with clang alone; stop here rather than at link time.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "MEDIARELAY_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Asan")
    message(WARNING "MEDIARELAY_FUZZ without -DCMAKE_BUILD_TYPE=Asan finds crashes only, not memory errors")
  endif()
endif()

# Coverage feedback inside the libraries a target drives, so the fuzzer can
# tell a new path through them from an old one. The fuzzer's runtime (its
# main) goes into the targets only.
function(mediarelay_fuzz_instrument)
  if(MEDIARELAY_FUZZ)
    foreach(library IN LISTS ARGN)
      target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
  endif()
endfunction()

# mediarelay_add_fuzzer(<name> SOURCES <files...> LIBRARIES <targets...>
#                       [WRAP <symbols...>])
# WRAP routes the libraries' calls of each symbol to the target's __wrap_<symbol>
# (which may call __real_<symbol>): a link-time seam, for a target that must
# see what a library hands to libcurl without a transfer taking place.
function(mediarelay_add_fuzzer name)
  cmake_parse_arguments(FUZZER "" "" "SOURCES;LIBRARIES;WRAP" ${ARGN})
  add_executable(${name} ${FUZZER_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  foreach(symbol IN LISTS FUZZER_WRAP)
    target_link_options(${name} PRIVATE "LINKER:--wrap=${symbol}")
  endforeach()
  target_link_libraries(${name} PRIVATE ${FUZZER_LIBRARIES} mediarelay_warnings)
endfunction()

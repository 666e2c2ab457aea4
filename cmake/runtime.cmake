# How the programs that run on the camera are linked.
#
# As a shared library, libstdc++ (with the libm it pulls in) is mapped and
# relocated whole and costs the daemon about 1 MiB of resident memory, most of
# it for code the daemon never calls; linked statically, only the parts it uses
# come along. Off where the device image ships a shared libstdc++ that other
# programs share anyway.
option(MEDIARELAY_STATIC_CXX_RUNTIME "Link libstdc++ and libgcc statically into the daemon" ON)

# One section per function and object lets the linker drop what nothing calls,
# in our code and in the static runtime alike.
add_compile_options(-ffunction-sections -fdata-sections)

add_library(mediarelay_runtime INTERFACE)
target_link_options(mediarelay_runtime INTERFACE -Wl,--gc-sections)
# The sanitizer builds keep the shared runtime: their own runtimes replace
# the allocator and must see every call into it.
set(MEDIARELAY_LINKS_STATIC_CXX_RUNTIME OFF)
if(MEDIARELAY_STATIC_CXX_RUNTIME AND NOT CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
  set(MEDIARELAY_LINKS_STATIC_CXX_RUNTIME ON)
  target_link_options(mediarelay_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()

# The daemon's own code throws no exception and asks no type at run time, so
# it is built without either: no unwinding tables, cleanup paths or type
# records for it, and a `throw` or `dynamic_cast` added by mistake does not
# compile. What the C++ library still throws inside itself (a broken mutex, a
# text past its maximum size; memory running out exits through the daemon's
# new handler instead) cannot pass through these frames and ends in
# std::terminate, which prints and aborts (daemon/terminate.cpp). The product
# targets link this; tests and fuzz targets keep both, for GoogleTest.
add_library(mediarelay_product_code INTERFACE)
target_compile_options(mediarelay_product_code INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# The camera's builds are optimised for size: its flash and the Linux side's
# memory are small, and the daemon's time goes to waiting on the link and in
# OpenSSL and libcurl (built as the distribution builds them), not in its own
# code. At -O2 the inlined copies of the records and the queue's containers
# made the daemon nearly twice its size. The host's builds keep -O2, for the
# benchmarks and the tests' speed.
if(CMAKE_CROSSCOMPILING)
  target_compile_options(mediarelay_product_code INTERFACE
    "$<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>>:-Os>")
endif()
# And linked as one program (link-time optimisation): a call across the
# subsystems' libraries is inlined or dropped like one within a file, which
# takes another tenth off the 32-bit file.
if(CMAKE_CROSSCOMPILING AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT mediarelay_ipo OUTPUT mediarelay_ipo_why LANGUAGES C CXX)
  if(mediarelay_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  else()
    message(STATUS "No link-time optimisation: ${mediarelay_ipo_why}")
  endif()
endif()

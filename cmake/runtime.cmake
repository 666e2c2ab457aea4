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
if(MEDIARELAY_STATIC_CXX_RUNTIME AND NOT CMAKE_BUILD_TYPE MATCHES "^(Asan|Tsan)$")
  target_link_options(mediarelay_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()

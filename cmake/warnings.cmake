# Warnings are part of the build, not an afterthought: every target links this.
add_library(mediarelay_warnings INTERFACE)
target_compile_options(mediarelay_warnings INTERFACE
  -Wall -Wextra
  -Wshadow          # a local that hides a process-wide g* variable is a bug here
  -Wformat=2        # every log line is a printf format
  -Wconversion -Wno-sign-conversion  # catch silent narrowing of 64-bit byte counts
)

# CI builds with warnings as errors so a new one cannot land; a developer
# trying an older or newer compiler keeps building without it.
option(MEDIARELAY_WERROR "Treat compiler warnings as errors (CI turns this on)" OFF)
if(MEDIARELAY_WERROR)
  target_compile_options(mediarelay_warnings INTERFACE -Werror)
endif()

#include "core/build_time.h"

// The build files define it: SOURCE_DATE_EPOCH when the build sets it (a
// package build, reproducibly), else the time the build was configured.
#ifndef MEDIARELAY_BUILD_TIME
#error "MEDIARELAY_BUILD_TIME is not defined"
#endif

int64_t BuildTimeSeconds() { return static_cast<int64_t>(MEDIARELAY_BUILD_TIME); }

#pragma once
// When this daemon was built, in seconds since the epoch (UTC). No camera
// clock that reads earlier can be right: it is the floor a clock that lost
// its power is told by.
#include <cstdint>

int64_t BuildTimeSeconds();

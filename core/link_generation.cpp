#include "core/link_generation.h"

#include <atomic>

namespace {

// No state reported yet: the first report counts as a change, which costs
// nothing, since no connection was made before the link was known.
constexpr int32_t kNoStateYet = -1;

std::atomic<int32_t> gLastReportedState{kNoStateYet};
std::atomic<uint64_t> gGeneration{0};

}  // namespace

void NoteLinkState(int32_t state) {
  if (gLastReportedState.exchange(state) != state) gGeneration.fetch_add(1);
}

uint64_t LinkGeneration() { return gGeneration.load(); }

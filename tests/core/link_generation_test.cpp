#include "core/link_generation.h"

#include <gtest/gtest.h>

namespace {

// Only a state other than the previous event 8's counts as a change: the
// RTOS repeats "Wi-Fi" with every event node, and the connections made on
// that link stay good.
TEST(LinkGeneration, CountsOnlyChangesOfTheReportedState) {
  NoteLinkState(2);
  const uint64_t start = LinkGeneration();
  const struct {
    int32_t state;
    uint64_t moved;
  } kReports[] = {{2, 0}, {2, 0}, {0, 1}, {0, 1}, {2, 2}, {1, 3}, {1, 3}, {2, 4}};
  for (const auto& report : kReports) {
    NoteLinkState(report.state);
    EXPECT_EQ(LinkGeneration() - start, report.moved) << "after state " << report.state;
  }
}

}  // namespace

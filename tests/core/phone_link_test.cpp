#include "core/phone_link.h"

#include <gtest/gtest.h>

namespace {

// Only a state other than the previous report's counts as a change: the RTOS
// repeats "Wi-Fi" with every event node, and the connections made on that
// link stay good. Every report of 0 is a loss, a repeated one included, and
// a loss stays seen once the link is back.
TEST(PhoneLink, CountsChangesAndLossesOfTheReportedState) {
  gPhoneLink.Report(2);
  const LinkMark start = gPhoneLink.Mark();
  const struct {
    int32_t state;
    uint64_t changed;
    uint32_t lost;
  } kReports[] = {{2, 0, 0}, {2, 0, 0}, {0, 1, 1}, {0, 1, 2},
                  {2, 2, 2}, {1, 3, 2}, {1, 3, 2}, {2, 4, 2}};
  for (const auto& report : kReports) {
    gPhoneLink.Report(report.state);
    const LinkMark now = gPhoneLink.Mark();
    EXPECT_EQ(gPhoneLink.State(), report.state);
    EXPECT_EQ(now.changes - start.changes, report.changed) << "after state " << report.state;
    EXPECT_EQ(now.losses - start.losses, report.lost) << "after state " << report.state;
    EXPECT_EQ(gPhoneLink.LostSince(start), report.lost > 0) << "after state " << report.state;
  }
}

TEST(PhoneLink, ResetForgetsTheStateNotTheCounts) {
  gPhoneLink.Report(1);
  const LinkMark before = gPhoneLink.Mark();
  gPhoneLink.Reset();
  EXPECT_EQ(gPhoneLink.State(), PhoneLink::kNotReported);
  gPhoneLink.Report(1);  // the first report after a reset is a change
  EXPECT_EQ(gPhoneLink.Changes(), before.changes + 1);
  EXPECT_FALSE(gPhoneLink.LostSince(before));
}

}  // namespace

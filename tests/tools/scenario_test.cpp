/*
 * Checks the scenario parser by turning parsed steps back into one text line each and comparing
 * that with the expected text. Describe formats a step and DescribeAll joins them, so one string
 * comparison covers kind, line number, id, payload and seconds together. Faults are checked by the
 * exact message in Scenario::error, which is empty after a good parse.
 */
#include "tools/scenario.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/event_record.h"

namespace {

std::string Describe(const ScenarioStep& step) {
  // Indexed by the numeric value of StepKind, so the names must stand in the order of the enum,
  // and a new kind needs an entry here.
  static const char* const kNames[] = {"send", "sleep", "expect", "linger"};
  std::string text = std::to_string(step.line) + ":" + kNames[static_cast<int>(step.kind)];
  if (step.kind == StepKind::kSend || step.kind == StepKind::kExpect) {
    text += " id=" + std::to_string(step.id);
  }
  if (step.kind == StepKind::kSend) text += " [" + step.payload + "]";
  // std::to_string prints a double with six decimals, which is why 0.25 is expected as 0.250000.
  if (step.kind != StepKind::kSend) text += " s=" + std::to_string(step.seconds);
  return text;
}

std::string DescribeAll(const Scenario& scenario) {
  std::string text;
  for (const ScenarioStep& step : scenario.steps) text += Describe(step) + "\n";
  return text;
}

}  // namespace

TEST(Scenario, ReadsEveryStepWithItsLine) {
  struct Case {
    std::string text;
    std::string steps;
  };
  // Line numbers count comments and empty lines too, and a CR before the line end is not part of
  // the payload. An expect without a timeout gets 60 seconds. In the 0x2A row the first blank
  // separates, while the second one and the two at the end belong to the payload.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n\n   \t\n", ""},
      {"send 5\n", "1:send id=5 []\n"},
      // The one blank after the id separates; the rest is the payload as is.
      {"send 5 \n", "1:send id=5 []\n"},
      {"send 0x2A  {\"a\": 1}  \n", "1:send id=42 [ {\"a\": 1}  ]\n"},
      {"\tsend\t7 x\n", "1:send id=7 [x]\n"},
      {"send 1 crlf\r\nsleep 0.25\r\n", "1:send id=1 [crlf]\n2:sleep s=0.250000\n"},
      {"# head\n\nexpect 0x10\nexpect 16 2.5\nlinger 0\n",
       "3:expect id=16 s=60.000000\n4:expect id=16 s=2.500000\n5:linger s=0.000000\n"},
      {"send 4294967295\nsend 0xFFFFFFFF last line without newline",
       "1:send id=4294967295 []\n2:send id=4294967295 [last line without newline]\n"},
      {"sleep 1e1 \n", "1:sleep s=10.000000\n"},
  };
  for (const Case& c : cases) {
    Scenario scenario = ParseScenario(c.text);
    EXPECT_EQ(scenario.error, "") << c.text;
    EXPECT_EQ(DescribeAll(scenario), c.steps) << c.text;
  }
}

TEST(Scenario, NamesTheFirstBadLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 4294967296 and 0x100000000 are both 2^32, one past the largest id. 1e999 is too large for a
  // double, and is refused like inf and nan.
  const Case cases[] = {
      {"bogus 1\n", "line 1: unknown step 'bogus'"},
      {"Send 1\n", "line 1: unknown step 'Send'"},
      {"send 1\n# fine\n\nsend\n", "line 4: send needs an event id"},
      {"send x1\n", "line 1: send needs an event id"},
      {"send 4294967296\n", "line 1: send needs an event id"},
      {"send 0x100000000\n", "line 1: send needs an event id"},
      {"send -1\n", "line 1: send needs an event id"},
      {"sleep\n", "line 1: sleep needs seconds"},
      {"sleep -1\n", "line 1: sleep needs seconds"},
      {"sleep inf\n", "line 1: sleep needs seconds"},
      {"sleep nan\n", "line 1: sleep needs seconds"},
      {"sleep 1e999\n", "line 1: sleep needs seconds"},
      {"sleep 1 2\n", "line 1: sleep takes one number of seconds"},
      {"linger 1s\n", "line 1: linger needs seconds"},
      {"linger 1 x\n", "line 1: linger takes one number of seconds"},
      {"expect\n", "line 1: expect needs a message id"},
      {"expect 1 soon\n", "line 1: expect: bad timeout"},
      {"expect 1 2 3\n", "line 1: expect takes a message id and a timeout"},
      // The first fault ends the reading: a later one is not reported.
      {"sleep 1\nsleep x\nbogus\n", "line 2: sleep needs seconds"},
  };
  for (const Case& c : cases) {
    Scenario scenario = ParseScenario(c.text);
    EXPECT_EQ(scenario.error, c.error) << c.text;
  }
}

TEST(Scenario, PayloadUpToTheRecordLimit) {
  std::string largest(kRecordPayloadMax, 'p');
  Scenario fits = ParseScenario("send 1 " + largest + "\n");
  ASSERT_EQ(fits.error, "");
  // Must hold before steps[0] is read below.
  ASSERT_EQ(fits.steps.size(), 1u);
  EXPECT_EQ(fits.steps[0].payload.size(), kRecordPayloadMax);

  // One byte more than the limit is refused. The sleep in front shows that the message carries the
  // number of the faulty line, 2.
  Scenario over = ParseScenario("sleep 0\nsend 1 " + largest + "p\n");
  EXPECT_EQ(over.error, "line 2: payload over 1 MiB");
}

TEST(Scenario, Id32TakesDecimalOrHexWholeWithin32Bits) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  // A leading zero does not mean octal, and hex digits need the 0x prefix, in either case. The
  // whole text has to be the number, so a sign or a trailing blank makes it invalid.
  const Case cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"0x0", true, 0},
      {"0Xab", true, 0xab},
      {"0xDeadBeef", true, 0xdeadbeef},
      {"4294967295", true, UINT32_MAX},
      {"", false, 0},
      {"0x", false, 0},
      {"4294967296", false, 0},
      {"99999999999999999999", false, 0},
      {"+1", false, 0},
      {"1 ", false, 0},
      {"ab", false, 0},
      {"0x1g", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 12345;
    EXPECT_EQ(ParseId32(c.text, value), c.ok) << c.text;
    // The output value is compared only on success; what a failed parse leaves in it is not fixed
    // by this test.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(Scenario, LoadReadsTheFileOrSaysWhyNot) {
  // A writable array, because mkstemp replaces the six X in place with the name it created.
  char path[] = "/tmp/scenario_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "send 3 hi\nexpect 0x3 1\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  Scenario loaded = LoadScenario(path);
  std::remove(path);
  EXPECT_EQ(loaded.error, "");
  EXPECT_EQ(DescribeAll(loaded), "1:send id=3 [hi]\n2:expect id=3 s=1.000000\n");

  // The file was removed above, so the same path now serves as the missing one.
  Scenario missing = LoadScenario(path);
  EXPECT_EQ(missing.error, "cannot read: No such file or directory");
  EXPECT_TRUE(missing.steps.empty());
}

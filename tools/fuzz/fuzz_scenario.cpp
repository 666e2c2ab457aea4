// Fuzz target: rtos-sim's scenario reader.
//
// Input: the text of a scenario file, any bytes.
//
// What must hold: the reader never fails on its input; a malformed file is
// named by its line; a file it understands gives steps in line order, with
// payloads within the event record's limit and durations finite and not
// negative; those steps written out again (as CRLF lines, so that a payload's
// own last CR survives the reader's CR removal) read back as the same steps.
// ParseId32 agrees with strtoull on the text's first blank-free word.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/event_record.h"
#include "tools/scenario.h"

namespace {

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool ReferenceId32(const std::string& text, uint32_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::size_t start = hex ? 2 : 0;
  if (start == text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit =
        (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return false;
  }
  errno = 0;
  const unsigned long long number = std::strtoull(text.c_str() + start, nullptr, hex ? 16 : 10);
  if (errno == ERANGE || number > UINT32_MAX) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

std::string Seconds(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", seconds);
  return text;
}

std::string WriteStep(const ScenarioStep& step) {
  switch (step.kind) {
    case StepKind::kSend:
      return "send " + std::to_string(step.id) + (step.payload.empty() ? "" : " " + step.payload);
    case StepKind::kSleep:
      return "sleep " + Seconds(step.seconds);
    case StepKind::kLinger:
      return "linger " + Seconds(step.seconds);
    case StepKind::kExpect:
      return "expect " + std::to_string(step.id) + " " + Seconds(step.seconds);
  }
  return "";
}

bool SameSteps(const Scenario& a, const Scenario& b) {
  if (a.steps.size() != b.steps.size()) return false;
  for (std::size_t i = 0; i < a.steps.size(); ++i) {
    const ScenarioStep& x = a.steps[i];
    const ScenarioStep& y = b.steps[i];
    if (x.kind != y.kind || x.id != y.id || x.payload != y.payload || x.seconds != y.seconds) {
      return false;
    }
  }
  return true;
}

void CheckUnderstood(const Scenario& scenario) {
  int last_line = 0;
  std::string written;
  for (const ScenarioStep& step : scenario.steps) {
    Check(step.line > last_line, "steps out of line order");
    last_line = step.line;
    Check(step.payload.size() <= kRecordPayloadMax, "a payload over the record's limit");
    Check(step.payload.find('\n') == std::string::npos, "a payload holds a line end");
    Check(step.kind == StepKind::kSend || step.payload.empty(), "a payload on a step without one");
    if (step.kind != StepKind::kSend) {
      Check(std::isfinite(step.seconds) && step.seconds >= 0.0, "a duration out of range");
    }
    written += WriteStep(step) + "\r\n";
  }
  const Scenario again = ParseScenario(written);
  Check(again.error.empty(), "the steps written out do not read back");
  Check(SameSteps(scenario, again), "the steps written out read back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string word = text.substr(0, text.find_first_of(" \t\r\n"));
  uint32_t ours = 0;
  uint32_t reference = 0;
  const bool parsed = ParseId32(word, ours);
  Check(parsed == ReferenceId32(word, reference), "ParseId32 and strtoull disagree on a word");
  Check(!parsed || ours == reference, "ParseId32 and strtoull give different values");

  const Scenario scenario = ParseScenario(text);
  if (scenario.error.empty()) {
    CheckUnderstood(scenario);
  } else {
    Check(scenario.error.compare(0, 5, "line ") == 0, "an error that names no line");
  }
  return 0;
}

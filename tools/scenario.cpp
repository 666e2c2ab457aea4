/*
 * Turns scenario text into a list of steps, or into one error that names the line at fault.
 * LoadScenario reads the file and hands its text to ParseScenario, which cuts it into lines for
 * ParseLine; the keyword there picks the parser for the rest of the line. These parsers work along
 * the line with a position that NextToken advances, and return an error text that is empty on
 * success. Parsing stops at the first error, with the steps before it still in the result, so
 * callers must look at the error first.
 */
#include "tools/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/event_record.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::size_t SkipBlanks(const std::string& line, std::size_t at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  return at;
}

// The token starting at `at` (after blanks); `at` moves past it.
std::string NextToken(const std::string& line, std::size_t& at) {
  at = SkipBlanks(line, at);
  std::size_t start = at;
  while (at < line.size() && !IsBlank(line[at])) ++at;
  // At the end of the line this is an empty token, which the callers take as a missing field.
  return line.substr(start, at - start);
}

bool OnlyBlanksFrom(const std::string& line, std::size_t at) {
  return SkipBlanks(line, at) == line.size();
}

bool ParseSeconds(const std::string& text, double& seconds) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  seconds = std::strtod(text.c_str(), &end);
  // Each test stops something strtod lets through: "5s" leaves end on the 's', "1e999" sets
  // ERANGE, and "inf" and "nan" parse without an error but are not finite.
  return errno == 0 && *end == '\0' && std::isfinite(seconds) && seconds >= 0.0;
}

// "send <id>[ <payload>]": exactly one blank separates the id from the
// payload, so a payload may itself start with blanks.
std::string ParseSend(const std::string& line, std::size_t at, ScenarioStep& step) {
  if (!ParseId32(NextToken(line, at), step.id)) return "send needs an event id";
  // Here `at` stands on the blank after the id, so "send 7  x" with two blanks gives the payload "
  // x", and "send 7 " gives an empty one.
  if (at < line.size()) step.payload = line.substr(at + 1);
  if (step.payload.size() > kRecordPayloadMax) return "payload over 1 MiB";
  return "";
}

std::string ParseDuration(const std::string& keyword, const std::string& line, std::size_t at,
                          ScenarioStep& step) {
  if (!ParseSeconds(NextToken(line, at), step.seconds)) return keyword + " needs seconds";
  if (!OnlyBlanksFrom(line, at)) return keyword + " takes one number of seconds";
  return "";
}

std::string ParseExpect(const std::string& line, std::size_t at, ScenarioStep& step) {
  if (!ParseId32(NextToken(line, at), step.id)) return "expect needs a message id";
  // Set before the optional token is read, so it stands when the line gives no timeout.
  step.seconds = kDefaultExpectTimeout;
  std::string timeout = NextToken(line, at);
  if (!timeout.empty() && !ParseSeconds(timeout, step.seconds)) return "expect: bad timeout";
  if (!OnlyBlanksFrom(line, at)) return "expect takes a message id and a timeout";
  return "";
}

// Returns an error text, empty when the line is understood; `keep` tells
// whether it is a step (not a comment or blank line).
std::string ParseLine(const std::string& line, ScenarioStep& step, bool& keep) {
  std::size_t at = 0;
  std::string keyword = NextToken(line, at);
  // Only a '#' that opens the first token makes a comment; "sleep 1 # nap" is an error, as
  // ParseDuration allows nothing but blanks after the number.
  keep = !keyword.empty() && keyword[0] != '#';
  if (!keep) return "";
  if (keyword == "send") {
    step.kind = StepKind::kSend;
    return ParseSend(line, at, step);
  }
  if (keyword == "sleep" || keyword == "linger") {
    step.kind = keyword == "sleep" ? StepKind::kSleep : StepKind::kLinger;
    return ParseDuration(keyword, line, at, step);
  }
  if (keyword == "expect") {
    step.kind = StepKind::kExpect;
    return ParseExpect(line, at, step);
  }
  return "unknown step '" + keyword + "'";
}

// Returns 0, or the errno of the failed open or read.
int ReadWholeFile(const char* path, std::string& text) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return errno;
  char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  // The errno is taken before fclose, which may change it.
  int error = std::ferror(file) != 0 ? errno : 0;
  std::fclose(file);
  return error;
}

}  // namespace

bool ParseId32(const std::string& text, uint32_t& value) {
  // A bare "0x" is too short to count as hexadecimal and then fails as a decimal number at the
  // 'x'.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::size_t start = hex ? 2 : 0;
  if (start == text.size()) return false;
  uint64_t number = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    number = number * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Checked after each digit, so the number never exceeds 32 bits before the next multiplication
    // and cannot overflow its 64. "4294967296" is refused at its last digit, with `value` left
    // untouched.
    if (number > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

Scenario ParseScenario(const std::string& text) {
  Scenario scenario;
  std::size_t start = 0;
  // Blank and comment lines count too, so numbers match the file. A line feed at the very end
  // starts no further line.
  for (int number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // A file written on another system keeps its CR out of the payloads.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ScenarioStep step;
    step.line = number;
    bool keep = false;
    std::string error = ParseLine(line, step, keep);
    if (!error.empty()) {
      scenario.error = "line " + std::to_string(number) + ": " + error;
      return scenario;
    }
    if (keep) scenario.steps.push_back(std::move(step));
  }
  return scenario;
}

Scenario LoadScenario(const char* path) {
  std::string text;
  if (int error = ReadWholeFile(path, text); error != 0) {
    Scenario unreadable;
    unreadable.error = std::string("cannot read: ") + std::strerror(error);
    return unreadable;
  }
  return ParseScenario(text);
}

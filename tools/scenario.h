#pragma once
// A scenario for rtos-sim: the steps of one dialogue with the daemon, read
// from the line format described at the top of rtos_sim.cpp.
#include <cstdint>
#include <string>
#include <vector>

enum class StepKind { kSend, kSleep, kExpect, kLinger };

struct ScenarioStep {
  StepKind kind = StepKind::kSend;
  int line = 0;          // where it stands in the file, for error lines
  uint32_t id = 0;       // send: the event id; expect: the frame's message id
  std::string payload;   // send: the bytes sent, as written
  double seconds = 0.0;  // sleep and linger: how long; expect: the timeout
};

struct Scenario {
  std::vector<ScenarioStep> steps;
  std::string error;  // empty when the whole file was understood
};

constexpr double kDefaultExpectTimeout = 60.0;

// Decimal or 0x hexadecimal, the whole text, within 32 bits.
bool ParseId32(const std::string& text, uint32_t& value);

Scenario ParseScenario(const std::string& text);
Scenario LoadScenario(const char* path);

// rtos-sim: plays the RTOS side of the event link on a development machine.
//
//   rtos-sim [--socket PATH] SCENARIO
//
// Listens on PATH (else $QX_ENV_EVENT_SOCKET, else /tmp/eventnotifier.sock;
// a stale socket there is removed first), waits for the daemon to connect
// (a peer that is neither our user nor root is turned away), plays SCENARIO,
// then closes the connection and exits 0. The daemon's event thread ends
// there; the daemon itself stays up.
//
// Standard output reads as a dialogue: every event sent is a line
//   > event <id> <payload>
// and every notification frame received, whenever it arrives, is a line
//   0x<message id, 8 hex digits> <frame text>
// with control bytes in the text shown as \xHH. Diagnostics go to stderr.
//
// Scenario file, one step per line:
//   # comment                      lines starting with '#' and blank lines are ignored
//   send <event-id> [payload]      sends one event; the payload is the rest of the
//                                  line after the one blank that follows the id, as
//                                  is (JSON or plain text); none means length 0
//   sleep <seconds>                waits (fractions allowed); frames are printed meanwhile
//   expect <msg-id> [timeout-s]    waits for a frame with that message id (timeout 60 s
//                                  unless given); each frame satisfies one expect, so a
//                                  frame that came during an earlier step counts
//   linger <seconds>               keeps printing frames for that long
// Ids are decimal or 0x hexadecimal. A trailing CR on a line is dropped.
//
// Exit status: 0 when the scenario ran to its end; 1 when an expect times out
// or the link fails; 2 on a usage error, an unreadable or malformed scenario,
// or a payload over 1 MiB.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/scenario.h"
#include "tools/sim_link.h"

namespace {

constexpr const char* kDefaultSocketPath = "/tmp/eventnotifier.sock";

// Caps a wait so that an absurd number of seconds cannot overflow the clock.
constexpr double kLongestWait = 10.0 * 365 * 24 * 3600;

struct Options {
  const char* socket_path = nullptr;
  const char* scenario_path = nullptr;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      options.socket_path = argv[++i];
    } else if (argv[i][0] == '-' || options.scenario_path != nullptr) {
      return false;
    } else {
      options.scenario_path = argv[i];
    }
  }
  if (options.scenario_path == nullptr) return false;
  if (options.socket_path == nullptr) {
    const char* from_env = std::getenv("QX_ENV_EVENT_SOCKET");
    options.socket_path =
        (from_env != nullptr && from_env[0] != '\0') ? from_env : kDefaultSocketPath;
  }
  return true;
}

SimClock::time_point DeadlineAfter(double seconds) {
  if (seconds > kLongestWait) seconds = kLongestWait;
  return SimClock::now() +
         std::chrono::duration_cast<SimClock::duration>(std::chrono::duration<double>(seconds));
}

bool PlaySend(SimLink& link, const ScenarioStep& step) {
  std::string line = "> event " + std::to_string(step.id);
  if (!step.payload.empty()) line += " " + step.payload;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (SendEvent(link, step.id, step.payload)) return true;
  std::fprintf(stderr, "rtos-sim: line %d: event %u could not be sent\n", step.line, step.id);
  return false;
}

bool PlayExpect(SimLink& link, const ScenarioStep& step) {
  if (AwaitFrame(link, step.id, DeadlineAfter(step.seconds))) return true;
  if (link.peer_closed) {
    std::fprintf(stderr, "rtos-sim: line %d: link closed before a frame 0x%08x came\n", step.line,
                 step.id);
  } else {
    std::fprintf(stderr, "rtos-sim: line %d: no frame 0x%08x within %g s\n", step.line, step.id,
                 step.seconds);
  }
  return false;
}

bool PlayStep(SimLink& link, const ScenarioStep& step) {
  switch (step.kind) {
    case StepKind::kSend:
      return PlaySend(link, step);
    case StepKind::kExpect:
      return PlayExpect(link, step);
    case StepKind::kSleep:
    case StepKind::kLinger:
      PumpFramesUntil(link, DeadlineAfter(step.seconds));
      return true;
  }
  return false;
}

int PlayScenario(SimLink& link, const Scenario& scenario) {
  for (const ScenarioStep& step : scenario.steps) {
    if (!PlayStep(link, step)) return 1;
  }
  return 0;
}

// Listens, takes the daemon's connection and stops listening: one run serves
// one daemon, and the socket file does not outlive the wait.
int ConnectDaemon(const char* socket_path) {
  int listen_fd = ListenAt(socket_path);
  if (listen_fd < 0) return -1;
  std::fprintf(stderr, "rtos-sim: listening on %s\n", socket_path);
  int fd = AcceptTrustedPeer(listen_fd);
  close(listen_fd);
  unlink(socket_path);
  if (fd >= 0) std::fprintf(stderr, "rtos-sim: daemon connected\n");
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // A log read through a pipe must show each line as it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  // A daemon that goes away shows up as a failed send, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: rtos-sim [--socket PATH] SCENARIO\n");
    return 2;
  }
  Scenario scenario = LoadScenario(options.scenario_path);
  if (!scenario.error.empty()) {
    std::fprintf(stderr, "rtos-sim: %s: %s\n", options.scenario_path, scenario.error.c_str());
    return 2;
  }
  SimLink link;
  link.fd = ConnectDaemon(options.socket_path);
  if (link.fd < 0) return 1;
  int status = PlayScenario(link, scenario);
  close(link.fd);
  if (status == 0) std::fprintf(stderr, "rtos-sim: scenario done\n");
  return status;
}

/*
 * Runs the start-up checks one after another and prints a line for most findings, good or bad.
 * RunCheck reads the environment into settings first, because the folder and CA bundle checks take
 * their paths from them. Each check reports through one shared Outcome, whose count of problems
 * decides the closing line and the exit status. The folder check also returns the phrase for the
 * queue's location, which the settings line needs, so that line comes after it.
 */
#include "daemon/check.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/build_time.h"
#include "core/log_text.h"
#include "core/settings.h"
#include "queue/state_folder.h"

extern char** environ;

namespace {

// Printing and counting go together here, so a finding printed without Say would not affect the
// exit status.
struct Outcome {
  int problems = 0;
  void Say(const std::string& line, bool problem) {
    std::printf("%s\n", line.c_str());
    if (problem) ++problems;
  }
};

std::string UtcText(std::time_t seconds) {
  std::tm parts{};
  // The question mark stays when gmtime_r cannot represent the time. A four-digit year takes 19
  // characters and the terminator, well within the buffer.
  char text[32] = "?";
  if (gmtime_r(&seconds, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  }
  return text;
}

std::string ParentOf(const std::string& path) {
  // Trailing slashes go first, or the folder would be its own parent: "/data/queue/" becomes
  // "/data/queue" and gives "/data". The size test keeps "/" itself from being emptied, and
  // "/queue", with its only slash at 0, gives "/".
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : parent.substr(0, slash);
}

// Opens the folder as the daemon would, lock included (given back at once),
// but makes none: an image build checks its settings without a folder in it.
// Returns where the queue would live.
std::string CheckStateFolder(const std::string& path, Outcome* outcome) {
  if (path.empty()) return "in memory: no state folder is set (QX_ENV_STATE_DIR)";
  const std::string shown = LogText(path);
  struct stat info {};
  // lstat does not follow a link, so a dangling symlink counts as present and goes on to
  // OpenStateFolder, as does a relative path. errno is read only once lstat has failed.
  if (path[0] == '/' && lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    const std::string parent = ParentOf(path);
    // Making an entry in a directory takes both write and search permission on it.
    if (stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        access(parent.c_str(), W_OK | X_OK) == 0) {
      outcome->Say(
          "State folder " + shown + " does not exist yet; the daemon makes it at its start", false);
      return "in " + shown;
    }
    outcome->Say("State folder " + shown + " cannot be made: " + LogText(parent) +
                     " is no folder the daemon can write in",
                 true);
    return "in memory: cannot create " + shown;
  }
  const StateFolder folder = OpenStateFolder(path.c_str());
  if (folder.refusal != FolderRefusal::kNone) {
    outcome->Say(InMemoryLine(path.c_str(), folder), true);
    return InMemoryWhere(path.c_str(), folder);
  }
  outcome->Say("State folder " + shown + " is usable: the daemon's own, writable, not locked",
               false);
  return "in " + shown;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The settings' own lines already name a bundle that is missing or no file.
void CheckCaBundle(const std::string& path, Outcome* outcome) {
  if (path.empty()) {
    outcome->Say("CA bundle: the system store", false);
    return;
  }
  const std::string shown = LogText(path);
  struct stat info {};
  // Besides avoiding a second report, this keeps fopen off a FIFO, where opening for reading would
  // wait for a writer.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    outcome->Say("CA bundle " + shown + " cannot be read: " + std::strerror(errno), true);
    return;
  }
  int certificates = 0;
  // Each successful read returns a new X509 that the caller must free. The loop stops at the first
  // null, which is also how the end of the file shows.
  while (X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
    X509_free(certificate);
    ++certificates;
  }
  if (certificates == 0) {
    outcome->Say("CA bundle " + shown + " holds no PEM certificate", true);
    return;
  }
  outcome->Say("CA bundle " + shown + " holds " + std::to_string(certificates) +
                   (certificates == 1 ? " certificate" : " certificates"),
               false);
}

// A clock that lost its power reads 1970, and no certificate is valid by it.
void CheckClock(Outcome* outcome) {
  const std::time_t now = std::time(nullptr);
  const std::time_t built = static_cast<std::time_t>(BuildTimeSeconds());
  // A clock equal to the build time passes; one second earlier is a problem.
  if (now < built) {
    outcome->Say("The camera's clock is wrong: it reads " + UtcText(now) +
                     " UTC, before this daemon was built (" + UtcText(built) + " UTC)",
                 true);
    return;
  }
  outcome->Say("Clock reads " + UtcText(now) + " UTC, not before this daemon was built (" +
                   UtcText(built) + " UTC)",
               false);
}

}  // namespace

int RunCheck() {
  Outcome outcome;
  const CheckedSettings checked = CheckSettings(environ);
  // Every line from the settings counts as a problem: two of them and a refused folder make 3, and
  // the status is 1.
  for (const std::string& line : checked.lines) outcome.Say(line, true);
  const std::string where = CheckStateFolder(checked.settings.state_dir, &outcome);
  CheckCaBundle(checked.settings.ca_bundle, &outcome);
  CheckClock(&outcome);
  std::printf("%s\n", SettingsLine(checked.settings, where).c_str());
  if (outcome.problems == 0) {
    std::puts("Check passed");
    return 0;
  }
  std::printf("Check failed: %d problem%s\n", outcome.problems, outcome.problems == 1 ? "" : "s");
  return 1;
}

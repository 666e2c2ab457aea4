#include "core/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/never_destroyed.h"
#include "core/log_text.h"

namespace {

constexpr std::string_view kPrefix = "QX_ENV_";

// Every name of ours: those read here, the host event library's socket and
// the two the daemon writes itself with the last trip node's position.
constexpr std::string_view kRetryPause = "QX_ENV_VIDEO_UPLOD_RETRY_TIME";
constexpr std::string_view kClipSizeWait = "QX_ENV_CLIP_SIZE_WAIT";
constexpr std::string_view kUploadRate = "QX_ENV_UPLOAD_MAX_RATE";
constexpr std::string_view kCaBundle = "QX_ENV_CA_BUNDLE";
constexpr std::string_view kStateDir = "QX_ENV_STATE_DIR";
constexpr std::string_view kKnownNames[] = {
    kRetryPause,
    kClipSizeWait,
    kUploadRate,
    kCaBundle,
    kStateDir,
    "QX_ENV_EVENT_SOCKET",
    "QX_ENV_VIDEO_UPLOAD_GPS_LAT",
    "QX_ENV_VIDEO_UPLOAD_GPS_LON",
};

// Decimal digits alone, held at `most` (any number of digits: a value past
// it is held, not refused). None for anything else: a sign, blanks, a base
// prefix, a unit, trailing text.
std::optional<std::int64_t> ParseDigits(std::string_view text, std::int64_t most) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::int64_t>(most + 1, value * 10 + (c - '0'));
  }
  return value;
}

// The edits that turn one name into the other (insert, delete, replace).
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name a stranger was most likely meant for: a few letters off
// (a spelling of ours corrected, a letter dropped), or one name the start of
// the other (QX_ENV_STATE_DIRECTORY). Empty when none is close.
std::string_view Resembles(std::string_view name) {
  constexpr std::size_t kCloseEdits = 3;
  std::string_view best;
  std::size_t best_edits = kCloseEdits + 1;
  for (const std::string_view known : kKnownNames) {
    std::size_t edits = EditDistance(name, known);
    const std::string_view a = name.substr(kPrefix.size());
    const std::string_view b = known.substr(kPrefix.size());
    if (a.size() >= 3 && b.size() >= 3 && (a.rfind(b, 0) == 0 || b.rfind(a, 0) == 0)) {
      edits = std::min(edits, kCloseEdits);
    }
    if (edits < best_edits) {
      best = known;
      best_edits = edits;
    }
  }
  return best;
}

struct Reader {
  CheckedSettings* checked;
  void Say(std::string line) { checked->lines.push_back(std::move(line)); }
};

// A value longer than these is refused whole, whatever its digits: no
// number that long is one anyone meant.
constexpr std::size_t kLongestNumber = 31;
constexpr std::size_t kLongestRate = 63;
constexpr std::size_t kLongestFolder = 4095;

// A setting in whole seconds, held at its longest; the texts of its lines
// are the ones integrators already grep for.
struct Seconds {
  const char* label;
  std::int64_t Settings::*member;
  std::int64_t fallback;
  std::int64_t longest;
  const char* too_long_tail;  // after "<label> is longer than 31 bytes"
  const char* held_tail;      // after "<label> <value> is longer than "
};

void ReadSeconds(const Seconds& setting, std::string_view text, Reader reader) {
  const std::string label = setting.label;
  if (text.size() > kLongestNumber) {
    reader.Say(label + " is longer than " + std::to_string(kLongestNumber) + " bytes" +
               setting.too_long_tail);
    return;
  }
  const std::optional<std::int64_t> seconds = ParseDigits(text, setting.longest);
  if (!seconds) {
    reader.Say(label + " " + LogText(text) + " is no number of seconds; waiting " +
               std::to_string(setting.fallback));
    return;
  }
  if (*seconds > setting.longest) {
    reader.Say(label + " " + LogText(text) + " is longer than " + setting.held_tail);
  }
  reader.checked->settings.*setting.member = std::min(*seconds, setting.longest);
}

void ReadRetryPause(std::string_view text, Reader reader) {
  static_assert(kDefaultRetryPauseS == 30 && kLongestRetryPauseS == 86400, "the lines' texts");
  ReadSeconds({"Retry pause", &Settings::retry_pause_s, kDefaultRetryPauseS, kLongestRetryPauseS,
               "; waiting 30 seconds", "one day; waiting 86400 seconds"},
              text, reader);
}

void ReadClipSizeWait(std::string_view text, Reader reader) {
  static_assert(kDefaultClipSizeWaitS == 10 && kLongestClipSizeWaitS == 600, "the lines' texts");
  ReadSeconds(
      {"Clip size wait", &Settings::clip_size_wait_s, kDefaultClipSizeWaitS, kLongestClipSizeWaitS,
       ", no number of seconds; waiting 10", "600 seconds; waiting 600"},
      text, reader);
}

void ReadUploadRate(std::string_view text, Reader reader) {
  // Far above any phone link; the hold only keeps the digits in range.
  constexpr std::int64_t kMost = std::int64_t{1} << 50;
  if (text.size() > kLongestRate) {
    reader.Say("Upload rate cap is longer than " + std::to_string(kLongestRate) +
               " bytes, no number of bytes per second; no cap");
    return;
  }
  const std::optional<std::int64_t> rate = ParseDigits(text, kMost);
  if (!rate) {
    reader.Say("Upload rate cap " + LogText(text) + " is no number of bytes per second; no cap");
    return;
  }
  if (*rate > 0 && *rate < kLowestUploadRateCap) {
    reader.Say("Upload rate cap " + LogText(text) + " is below the floor of " +
               std::to_string(kLowestUploadRateCap) + " bytes per second; capping at " +
               std::to_string(kLowestUploadRateCap));
    reader.checked->settings.upload_rate_cap = kLowestUploadRateCap;
    return;
  }
  reader.checked->settings.upload_rate_cap = std::min(*rate, kMost);
}

// Only what cannot change on its own is refused for good; whether the file
// is there and what it holds is each transfer's to find, as before (and
// `--check`'s to report).
void ReadCaBundle(std::string_view text, Reader reader) {
  reader.checked->settings.ca_bundle = std::string(text);
  if (text.size() >= PATH_MAX) {
    reader.Say("CA bundle path is longer than " + std::to_string(PATH_MAX - 1) +
               " bytes; every transfer is refused");
    return;
  }
  struct stat info {};
  const std::string path(text);
  if (stat(path.c_str(), &info) != 0) {
    reader.Say("CA bundle " + LogText(text) + ": " + std::strerror(errno) +
               "; every transfer fails verification");
  } else if (!S_ISREG(info.st_mode)) {
    reader.Say("CA bundle " + LogText(text) + " is not a regular file; every transfer is refused");
  }
}

// Whether the folder is usable is the queue's to judge when it opens it. A
// path too long for the system would name another folder if cut.
void ReadStateDir(std::string_view text, Reader reader) {
  if (text.size() > kLongestFolder) {
    reader.Say("State folder QX_ENV_STATE_DIR is longer than " + std::to_string(kLongestFolder) +
               " bytes; refused");
    return;
  }
  reader.checked->settings.state_dir = std::string(text);
}

struct Row {
  std::string_view name;
  void (*read)(std::string_view text, Reader reader);
};

constexpr Row kRows[] = {
    {kRetryPause, ReadRetryPause}, {kClipSizeWait, ReadClipSizeWait}, {kUploadRate, ReadUploadRate},
    {kCaBundle, ReadCaBundle},     {kStateDir, ReadStateDir},
};

// Written once before the threads start; read by the workers until the
// process is gone, also while exit() runs (see NeverDestroyed).
Settings& gSettings = NeverDestroyed<Settings>();

}  // namespace

CheckedSettings CheckSettings(const char* const* environment) {
  CheckedSettings checked;
  Reader reader{&checked};
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.rfind(kPrefix, 0) != 0) continue;
    const std::string_view name = text.substr(0, std::min(text.find('='), text.size()));
    if (std::find(std::begin(kKnownNames), std::end(kKnownNames), name) != std::end(kKnownNames)) {
      continue;
    }
    std::string line = "Unknown setting " + LogText(name) + " ignored";
    const std::string_view meant = Resembles(name);
    if (!meant.empty()) line += "; did you mean " + std::string(meant) + "?";
    reader.Say(std::move(line));
  }
  for (const Row& row : kRows) {
    for (const char* const* entry = environment; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.size() <= row.name.size() || text.rfind(row.name, 0) != 0 ||
          text[row.name.size()] != '=') {
        continue;
      }
      const std::string_view value = text.substr(row.name.size() + 1);
      if (!value.empty()) row.read(value, reader);
      break;  // the first, as getenv finds it
    }
  }
  return checked;
}

std::string SettingsLine(const Settings& settings, const std::string& queue) {
  std::string line = "Settings: queue " + queue;
  line += ", retry pause " + std::to_string(settings.retry_pause_s) + " s";
  line += ", upload rate cap ";
  line += settings.upload_rate_cap > 0 ? std::to_string(settings.upload_rate_cap) + " B/s" : "none";
  line += ", clip size wait " + std::to_string(settings.clip_size_wait_s) + " s";
  line += ", CA bundle ";
  line +=
      settings.ca_bundle.empty() ? std::string("the system store") : LogText(settings.ca_bundle);
  return line;
}

const Settings& ProcessSettings() { return gSettings; }

void InstallSettings(const Settings& settings) { gSettings = settings; }

#pragma once
// The daemon's settings from the environment, read and checked once at the
// start, before any thread runs: every value a worker, the upload or a
// transfer uses comes from here, so a mistyped value is named in the log the
// moment the daemon starts (and by `mediarelay --check` before it ever does),
// not at the first upload that happens to read it, hours later.
//
// Each value is decimal digits or refused, never read as a prefix: "abc",
// "0x10" and "12abc" are no pause of 0 or 12 seconds. A refused value is
// named with what is used instead; an empty one is the default. A name that
// starts like ours but is none of ours is named with the one it resembles.
#include <cstdint>
#include <string>
#include <vector>

// The retry pause's default, and its ceiling: a mistyped value must not hold
// a clip back for years.
inline constexpr std::int64_t kDefaultRetryPauseS = 30;
inline constexpr std::int64_t kLongestRetryPauseS = 24 * 60 * 60;
// The clip-size wait's default and ceiling: the worker serves nothing else
// while it waits.
inline constexpr std::int64_t kDefaultClipSizeWaitS = 10;
inline constexpr std::int64_t kLongestClipSizeWaitS = 10 * 60;
// The lowest upload rate cap taken. The cap paces the upload in 16 KiB
// pieces; below one piece a second a clip of ordinary size holds the worker
// (which meanwhile serves no other clip and no parking report) for most of
// an hour: at 100 B/s a 300 KiB clip takes 51 minutes, at this floor 19 s,
// and a 10 MiB one 11 minutes.
inline constexpr std::int64_t kLowestUploadRateCap = 16 * 1024;

struct Settings {
  std::int64_t retry_pause_s = kDefaultRetryPauseS;
  std::int64_t clip_size_wait_s = kDefaultClipSizeWaitS;
  std::int64_t upload_rate_cap = 0;  // bytes per second; 0: no cap
  std::string ca_bundle;             // empty: the system store
  std::string state_dir;             // empty: the queue lives in memory
};

struct CheckedSettings {
  Settings settings;
  // One line per refused, held or unknown value, as the log shows it.
  std::vector<std::string> lines;
};

// Reads the settings from an environment of "NAME=value" texts ending in a
// null pointer (environ's form). Prints nothing.
CheckedSettings CheckSettings(const char* const* environment);

// The one line that shows the effective settings; `queue` says where the
// queue lives ("in /var/lib/mediarelay", "in memory: <why>").
std::string SettingsLine(const Settings& settings, const std::string& queue);

// The settings of this process: those installed at the start, or the
// defaults before (tests install their own).
const Settings& ProcessSettings();
void InstallSettings(const Settings& settings);

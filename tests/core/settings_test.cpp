// The settings as the start reads them: each value whole or refused with a
// line naming what is used instead, never read as a prefix.
#include "core/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds made-up environments to CheckSettings and compares the settings and report lines that come
// back, so the process's own environment plays no part. Check turns strings into the
// null-terminated pointer array that CheckSettings walks; two tables then run one entry per call,
// and further tests cover defaults, paths and the summary from SettingsLine. The pointers borrow
// from the caller's strings, which usually die with the calling statement, while results are read
// afterwards, so a CheckedSettings must own its text.
CheckedSettings Check(const std::vector<std::string>& environment) {
  std::vector<const char*> entries;
  for (const std::string& entry : environment) entries.push_back(entry.c_str());
  entries.push_back(nullptr);
  return CheckSettings(entries.data());
}

// One environment entry and its full outcome. The member pointer picks the field to compare, so a
// single loop serves all three numeric settings.
struct Row {
  const char* entry;
  std::int64_t Settings::*member;
  std::int64_t expected;
  const char* line;  // empty: none
};

// Malformed text falls back to the default, while a number out of range goes to the nearest limit.
// So 12abc gives a pause of 30, but 100000000000000000000, too big for 64 bits, gives 86400 and
// not 30. A rate of 100 is raised to 16384, yet 0 stays 0 because it means no cap. The rate
// 9223372036854775808, one past the largest int64_t, is held at 2^50 without a line.
TEST(Settings, EachNumberWholeOrRefusedWithALine) {
  const Row rows[] = {
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=5", &Settings::retry_pause_s, 5, ""},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=0", &Settings::retry_pause_s, 0, ""},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=", &Settings::retry_pause_s, 30, ""},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=abc", &Settings::retry_pause_s, 30,
       "Retry pause abc is no number of seconds; waiting 30"},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=0x10", &Settings::retry_pause_s, 30,
       "Retry pause 0x10 is no number of seconds; waiting 30"},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=12abc", &Settings::retry_pause_s, 30,
       "Retry pause 12abc is no number of seconds; waiting 30"},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=-5", &Settings::retry_pause_s, 30,
       "Retry pause -5 is no number of seconds; waiting 30"},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME= 5", &Settings::retry_pause_s, 30,
       "Retry pause  5 is no number of seconds; waiting 30"},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=86400", &Settings::retry_pause_s, 86400, ""},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=100000000000000000000", &Settings::retry_pause_s, 86400,
       "Retry pause 100000000000000000000 is longer than one day; waiting 86400 seconds"},
      // No number that long is one anyone meant, leading zeros or not.
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=00000000000000000000000000000005", &Settings::retry_pause_s,
       30, "Retry pause is longer than 31 bytes; waiting 30 seconds"},
      {"QX_ENV_CLIP_SIZE_WAIT=00000000000000000000000000000005", &Settings::clip_size_wait_s, 10,
       "Clip size wait is longer than 31 bytes, no number of seconds; waiting 10"},
      {"QX_ENV_CLIP_SIZE_WAIT=60", &Settings::clip_size_wait_s, 60, ""},
      {"QX_ENV_CLIP_SIZE_WAIT=600", &Settings::clip_size_wait_s, 600, ""},
      {"QX_ENV_CLIP_SIZE_WAIT=9999", &Settings::clip_size_wait_s, 600,
       "Clip size wait 9999 is longer than 600 seconds; waiting 600"},
      {"QX_ENV_CLIP_SIZE_WAIT=1.5", &Settings::clip_size_wait_s, 10,
       "Clip size wait 1.5 is no number of seconds; waiting 10"},
      {"QX_ENV_UPLOAD_MAX_RATE=0", &Settings::upload_rate_cap, 0, ""},
      {"QX_ENV_UPLOAD_MAX_RATE=16384", &Settings::upload_rate_cap, 16384, ""},
      {"QX_ENV_UPLOAD_MAX_RATE=262144", &Settings::upload_rate_cap, 262144, ""},
      {"QX_ENV_UPLOAD_MAX_RATE=100", &Settings::upload_rate_cap, 16384,
       "Upload rate cap 100 is below the floor of 16384 bytes per second; capping at 16384"},
      {"QX_ENV_UPLOAD_MAX_RATE=256k", &Settings::upload_rate_cap, 0,
       "Upload rate cap 256k is no number of bytes per second; no cap"},
      {"QX_ENV_UPLOAD_MAX_RATE=-1", &Settings::upload_rate_cap, 0,
       "Upload rate cap -1 is no number of bytes per second; no cap"},
      {"QX_ENV_UPLOAD_MAX_RATE=+20000", &Settings::upload_rate_cap, 0,
       "Upload rate cap +20000 is no number of bytes per second; no cap"},
      {"QX_ENV_UPLOAD_MAX_RATE=20000 ", &Settings::upload_rate_cap, 0,
       "Upload rate cap 20000  is no number of bytes per second; no cap"},
      {"QX_ENV_UPLOAD_MAX_RATE=1e6", &Settings::upload_rate_cap, 0,
       "Upload rate cap 1e6 is no number of bytes per second; no cap"},
      {"QX_ENV_UPLOAD_MAX_RATE=0020000", &Settings::upload_rate_cap, 20000, ""},
      {"QX_ENV_UPLOAD_MAX_RATE=9223372036854775808", &Settings::upload_rate_cap,
       std::int64_t{1} << 50, ""},
      {"QX_ENV_VIDEO_UPLOD_RETRY_TIME=+2", &Settings::retry_pause_s, 30,
       "Retry pause +2 is no number of seconds; waiting 30"},
      {"QX_ENV_CLIP_SIZE_WAIT=2s", &Settings::clip_size_wait_s, 10,
       "Clip size wait 2s is no number of seconds; waiting 10"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    // With a single variable set, a line in the result can come from nothing but this row's entry.
    const CheckedSettings checked = Check({row.entry});
    EXPECT_EQ(checked.settings.*row.member, row.expected);
    // An empty expectation becomes an empty vector, not a vector holding one empty string.
    // Comparing whole vectors also catches a surplus line, not just a missing or altered one.
    const std::vector<std::string> lines =
        *row.line == '\0' ? std::vector<std::string>{} : std::vector<std::string>{row.line};
    EXPECT_EQ(checked.lines, lines);
  }
}

// Names without the prefix are passed over silently. The numbers 30, 10 and 0 are the same ones
// that refused values fall back to in the table above.
TEST(Settings, UnsetIsTheDefaultsWithoutALine) {
  const CheckedSettings checked = Check({"PATH=/usr/bin", "HOME=/root"});
  EXPECT_EQ(checked.settings.retry_pause_s, 30);
  EXPECT_EQ(checked.settings.clip_size_wait_s, 10);
  EXPECT_EQ(checked.settings.upload_rate_cap, 0);
  EXPECT_EQ(checked.settings.ca_bundle, "");
  EXPECT_EQ(checked.settings.state_dir, "");
  EXPECT_TRUE(checked.lines.empty());
}

// The known retry name is spelled UPLOD, so the spelling UPLOAD is the unknown one here; changing
// either side would turn a working configuration into an ignored one. Suggestions cover an added
// letter, swapped letters and a longer ending, while WIFI_CHANNEL is close to nothing and gets
// none. The newline inside a name is shown as a backslash and an n, which keeps the report on one
// line. In MY_QX_ENV_X the prefix is not at the start, so it does not count.
TEST(Settings, UnknownNamesAreNamedWithTheOneTheyResemble) {
  const struct {
    const char* entry;
    const char* line;  // empty: a name of ours, no line
  } rows[] = {
      {"QX_ENV_VIDEO_UPLOAD_RETRY_TIME=2",
       "Unknown setting QX_ENV_VIDEO_UPLOAD_RETRY_TIME ignored; did you mean "
       "QX_ENV_VIDEO_UPLOD_RETRY_TIME?"},
      {"QX_ENV_STATE_DIRECTORY=/var/lib/x",
       "Unknown setting QX_ENV_STATE_DIRECTORY ignored; did you mean QX_ENV_STATE_DIR?"},
      {"QX_ENV_CA_BUNDEL=/x",
       "Unknown setting QX_ENV_CA_BUNDEL ignored; did you mean QX_ENV_CA_BUNDLE?"},
      {"QX_ENV_UPLOAD_MAX_RATE_BPS=1",
       "Unknown setting QX_ENV_UPLOAD_MAX_RATE_BPS ignored; did you mean QX_ENV_UPLOAD_MAX_RATE?"},
      {"QX_ENV_WIFI_CHANNEL=6", "Unknown setting QX_ENV_WIFI_CHANNEL ignored"},
      {"QX_ENV_BAD\nLINE=1", "Unknown setting QX_ENV_BAD\\nLINE ignored"},
      // The daemon writes these itself; the host event library reads the socket.
      {"QX_ENV_VIDEO_UPLOAD_GPS_LAT=52.52", ""},
      {"QX_ENV_VIDEO_UPLOAD_GPS_LON=13.40", ""},
      {"QX_ENV_EVENT_SOCKET=/tmp/x.sock", ""},
      {"MY_QX_ENV_X=1", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    const std::vector<std::string> lines =
        *row.line == '\0' ? std::vector<std::string>{} : std::vector<std::string>{row.line};
    EXPECT_EQ(Check({row.entry}).lines, lines);
  }
}

// A bundle path that cannot be opened is still kept in the settings, with a line that tells the
// consequence. The test relies on /nonexistent/ca.pem being absent and on /tmp being a directory.
TEST(Settings, TextsAreTakenWholeAndAMissingBundleIsNamed) {
  const CheckedSettings checked =
      Check({"QX_ENV_STATE_DIR=/var/lib/mediarelay", "QX_ENV_CA_BUNDLE=/nonexistent/ca.pem"});
  EXPECT_EQ(checked.settings.state_dir, "/var/lib/mediarelay");
  EXPECT_EQ(checked.settings.ca_bundle, "/nonexistent/ca.pem");
  EXPECT_EQ(checked.lines, std::vector<std::string>{"CA bundle /nonexistent/ca.pem: No such file "
                                                    "or directory; every transfer fails "
                                                    "verification"});
  EXPECT_EQ(
      Check({"QX_ENV_CA_BUNDLE=/tmp"}).lines,
      std::vector<std::string>{"CA bundle /tmp is not a regular file; every transfer is refused"});
  // The slash plus 4095 letters makes 4096 bytes, one over the limit. The folder is left empty
  // instead of being cut, since a shortened path would name a different place.
  const CheckedSettings long_folder = Check({"QX_ENV_STATE_DIR=/" + std::string(4095, 'a')});
  EXPECT_EQ(long_folder.settings.state_dir, "");
  EXPECT_EQ(long_folder.lines, std::vector<std::string>{"State folder QX_ENV_STATE_DIR is longer "
                                                        "than 4095 bytes; refused"});
  // 64 digits are one more than this setting accepts. Its limit is 63 bytes, against 31 for the
  // two waiting times, and an overlong value is not echoed in the line.
  EXPECT_EQ(Check({"QX_ENV_UPLOAD_MAX_RATE=" + std::string(64, '1')}).lines,
            std::vector<std::string>{"Upload rate cap is longer than 63 bytes, no number of bytes "
                                     "per second; no cap"});
  EXPECT_EQ(Check({"QX_ENV_CA_BUNDLE=/" + std::string(5000, 'a')}).lines,
            std::vector<std::string>{
                "CA bundle path is longer than 4095 bytes; every transfer is refused"});
}

// The queue text is the caller's and is inserted as given: the second call names a folder although
// state_dir was never set. A cap of 0 reads as "none" and an unset bundle as the system store, so
// the summary shows the effect and not the raw value.
TEST(Settings, TheLineShowsWhatIsUsed) {
  Settings settings;
  EXPECT_EQ(SettingsLine(settings, "in memory: no state folder is set (QX_ENV_STATE_DIR)"),
            "Settings: queue in memory: no state folder is set (QX_ENV_STATE_DIR), retry pause 30 "
            "s, upload rate cap none, clip size wait 10 s, CA bundle the system store");
  settings.upload_rate_cap = 262144;
  settings.ca_bundle = "/etc/ca.pem";
  EXPECT_EQ(SettingsLine(settings, "in /var/lib/mediarelay"),
            "Settings: queue in /var/lib/mediarelay, retry pause 30 s, upload rate cap 262144 B/s, "
            "clip size wait 10 s, CA bundle /etc/ca.pem");
}

}  // namespace

// An upload queue entry through its kept form: what goes in comes back, a
// later release's members are skipped, a later version is told apart, and
// bytes that are not an entry are refused whole.
#include "queue/upload_entry_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds an entry with nearly every stored member set to a value a default entry is unlikely to
// hold, so a member lost in encoding or decoding shows up. The three attempt counts differ (5, 7
// and 8), so two of them swapped would also be noticed.
UploadEntry SampleEntry() {
  UploadEntry entry;
  entry.id = 42;
  // A newline, quotes and a control byte all need escaping in JSON. 0xff is not valid UTF-8, while
  // 0xc3 0xa9 is one two-byte character. The name must still come back byte for byte.
  entry.node.video_name.Set("rvsub/clip\nwith \"quotes\", \x01, \xff and \xc3\xa9.mp4");
  entry.node.video_size.Set("3221225472");
  entry.node.trip_id.Set("trip-7");
  entry.node.event_node_id.Set("node-3");
  entry.node.mode.Set("");
  entry.node.targets.request_id.SetWhole("request-9");
  entry.node.targets.video_url.SetWhole("https://store.test/bucket");
  entry.node.targets.video_key.SetWhole("clips/a.mp4");
  entry.named = true;
  entry.stored = true;
  entry.node_created = true;
  entry.attempts_counted = 5;
  entry.attempts_ended = 7;
  entry.attempts_started = 8;
  entry.queued_at_s = 1800000000;
  entry.pause_s = 240;
  entry.waited_ms = 259200000;
  // The size, 3221225472, is above what 32 bits signed can hold, and the last member is negative,
  // so both width and sign have to survive.
  entry.identity = {true, 3221225472, -5};
  return entry;
}

// Decodes bytes that must be accepted. The id is filled in before decoding, as the caller's part
// of the entry. A failed expectation prints the reason and the bytes, but the test carries on with
// whatever was decoded.
UploadEntry Decoded(const std::string& bytes) {
  UploadEntry back;
  back.id = 42;
  std::string why;
  EXPECT_EQ(DecodeUploadEntry(bytes, &back, &why), EntryDecode::kWhole) << why << "\n" << bytes;
  return back;
}

TEST(UploadEntryCodec, WhatIsKeptComesBackWithoutAccountOrFormValues) {
  UploadEntry entry = SampleEntry();
  // Set on top of the sample so that the empty policy further down proves it was dropped on the
  // way, not that it was never there.
  entry.node.targets.policy.SetWhole("expires with its form");
  const std::string bytes = EncodeUploadEntry(entry);
  // rfind with position 0 can only match at the very start, so this checks that the version is the
  // first member written.
  EXPECT_EQ(bytes.rfind("{\"version\":1,", 0), 0u) << bytes;
  const UploadEntry back = Decoded(bytes);
  EXPECT_EQ(back.node.video_name, entry.node.video_name.view());
  EXPECT_EQ(back.node.video_size, "3221225472");
  EXPECT_EQ(back.node.event_node_id, "node-3");
  EXPECT_EQ(back.node.targets.request_id, "request-9");
  EXPECT_EQ(back.node.targets.video_key, "clips/a.mp4");
  EXPECT_EQ(back.node.targets.policy, "");
  EXPECT_TRUE(back.stored);
  EXPECT_TRUE(back.node_created);
  EXPECT_EQ(back.attempts_counted, 5);
  EXPECT_EQ(back.attempts_ended, 7);
  EXPECT_EQ(back.attempts_started, 8);
  EXPECT_EQ(back.queued_at_s, 1800000000);
  EXPECT_EQ(back.pause_s, 240);
  EXPECT_EQ(back.waited_ms, 259200000);
  EXPECT_EQ(back.identity, entry.identity);
  EXPECT_EQ(back.id, 42u);
  // The kept name of attempts_ended is "tries", which the tests below use in their hand-written
  // entries.
  EXPECT_NE(bytes.find("\"tries\":7"), std::string::npos) << "numbers as decimal text";
  EXPECT_EQ(bytes.find("password"), std::string::npos);
  EXPECT_EQ(bytes.find("Bearer"), std::string::npos);
}

// What a later release may write under this version: members it added, in
// any order and with any value, which this one skips.
TEST(UploadEntryCodec, ALaterReleasesExtraMembersAreSkipped) {
  // The unknown members stand before and after the known ones, and even ahead of the version, so
  // the decoder can't rely on the version coming first.
  const UploadEntry back =
      Decoded(R"({"upload_lane":{"name":"wifi","weight":[1,2.5]},"version":1,"video_name":"a.mp4",)"
              R"("stored":true,"tries":3,"next_thing":null})");
  EXPECT_EQ(back.node.video_name, "a.mp4");
  EXPECT_TRUE(back.stored);
  EXPECT_EQ(back.attempts_ended, 3);
}

// Out-of-range numbers are pulled to the nearest limit instead of refusing the entry: negative
// ones become 0, and the two huge counts meet at one common ceiling.
TEST(UploadEntryCodec, CountsAndTimesAreClampedIntoTheirRoom) {
  const UploadEntry back =
      Decoded(R"({"version":1,"attempts":2147483647,"tries":9223372036854775807,)"
              R"("attempts_started":-4,"pause_s":9223372036854775807,"waited_ms":-1})");
  // Only a range is asked for, above 1000 and below 1073741823, so the exact ceiling can change
  // without touching this test.
  EXPECT_GT(back.attempts_counted, 1000);
  EXPECT_LT(back.attempts_counted, 2147483647 / 2) << "room for + 1 left";
  EXPECT_EQ(back.attempts_ended, back.attempts_counted);
  EXPECT_EQ(back.attempts_started, 0);
  EXPECT_GT(back.pause_s, 0);
  EXPECT_LT(back.pause_s, INT64_MAX / 4) << "room to double left";
  EXPECT_EQ(back.waited_ms, 0);
}

// Each row gives bytes, the expected result and the exact reason. Only a version above 1 counts as
// newer; version 0, a missing one or one written as text is refused. A null reason means that only
// the result is checked.
TEST(UploadEntryCodec, TellsANewerVersionFromWhatIsNoEntry) {
  const std::string good = EncodeUploadEntry(SampleEntry());
  // With 64 bytes the name is one over the 63 that the payload tests report as the room for a
  // video name.
  const std::string long_name(64, 'n');
  struct Case {
    const char* name;
    std::string bytes;
    EntryDecode want;
    const char* why;
  } cases[] = {
      {"a later version", R"({"version":2,"video_name":{"path":"a"}})", EntryDecode::kNewer,
       "version 2, newer than this release's 1"},
      {"an earlier version", R"({"version":0})", EntryDecode::kRefused, "unknown version 0"},
      {"no version", R"({"video_name":"a.mp4"})", EntryDecode::kRefused, "no version"},
      {"version as text", R"({"version":"1"})", EntryDecode::kRefused, "no version"},
      {"cut short", good.substr(0, good.size() - 3), EntryDecode::kRefused, "not JSON (cut short)"},
      {"empty", "", EntryDecode::kRefused, "not JSON (cut short)"},
      {"an array", "[1]", EntryDecode::kRefused, "not a JSON object"},
      {"the old framing", "mrclip1\nvideo_name 5\na.mp4\n", EntryDecode::kRefused, nullptr},
      {"over its room", R"({"version":1,"video_name":")" + long_name + "\"}", EntryDecode::kRefused,
       "refused video_name"},
      {"NUL inside", R"({"version":1,"video_name":"a\u0000b.mp4"})", EntryDecode::kRefused,
       "refused video_name"},
      {"a number as text", R"({"version":1,"attempts":"2"})", EntryDecode::kRefused,
       "refused attempts"},
      {"a fraction", R"({"version":1,"attempts":1.5})", EntryDecode::kRefused, "refused attempts"},
      {"a flag that is no flag", R"({"version":1,"stored":1})", EntryDecode::kRefused,
       "refused stored"},
      {"a text that is a number", R"({"version":1,"video_name":7})", EntryDecode::kRefused,
       "refused video_name"},
  };
  for (const Case& c : cases) {
    // A new entry and reason for each row keep one row's leftovers from satisfying the next.
    UploadEntry entry;
    std::string why;
    EXPECT_EQ(DecodeUploadEntry(c.bytes, &entry, &why), c.want) << c.name;
    if (c.why != nullptr) {
      EXPECT_EQ(why, c.why) << c.name;
    }
  }
}

}  // namespace

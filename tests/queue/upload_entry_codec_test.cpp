// An upload queue entry through its kept form: what goes in comes back, and
// bytes that are not an entry as written are refused whole, like any RTOS
// value.
#include "queue/upload_entry_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

UploadEntry SampleEntry() {
  UploadEntry entry;
  entry.id = 42;
  entry.run.video_name.Set("rvsub/clip\nwith newline.mp4");
  entry.run.video_size.Set("3221225472");
  entry.run.trip_id.Set("trip-7");
  entry.run.event_node_id.Set("node-3");
  entry.run.mode.Set("");
  entry.run.targets.request_id.SetWhole("request-9");
  entry.run.targets.video_url.SetWhole("https://store.test/bucket");
  entry.run.targets.video_key.SetWhole("clips/a.mp4");
  entry.named = true;
  entry.stored = true;
  entry.attempts = 5;
  entry.queued_at_s = 1800000000;
  entry.pause_s = 240;
  entry.identity = {true, 3221225472, -5};
  return entry;
}

TEST(UploadEntryCodec, WhatIsKeptComesBackWithoutAccountOrFormValues) {
  UploadEntry entry = SampleEntry();
  entry.run.targets.policy.SetWhole("expires with its form");
  const std::string bytes = EncodeUploadEntry(entry);
  UploadEntry back;
  back.id = 42;
  std::string why;
  ASSERT_TRUE(DecodeUploadEntry(bytes, &back, &why)) << why;
  EXPECT_EQ(back.run.video_name, "rvsub/clip\nwith newline.mp4");
  EXPECT_EQ(back.run.video_size, "3221225472");
  EXPECT_EQ(back.run.event_node_id, "node-3");
  EXPECT_EQ(back.run.targets.request_id, "request-9");
  EXPECT_EQ(back.run.targets.video_key, "clips/a.mp4");
  EXPECT_EQ(back.run.targets.policy, "");
  EXPECT_TRUE(back.stored);
  EXPECT_EQ(back.attempts, 5);
  EXPECT_EQ(back.queued_at_s, 1800000000);
  EXPECT_EQ(back.pause_s, 240);
  EXPECT_EQ(back.identity, entry.identity);
  EXPECT_EQ(back.id, 42u);
  EXPECT_EQ(bytes.find("password"), std::string::npos);
  EXPECT_EQ(bytes.find("Bearer"), std::string::npos);
}

TEST(UploadEntryCodec, RefusesAnyValueThatIsNotWhole) {
  const std::string good = EncodeUploadEntry(SampleEntry());
  const std::string long_name(64, 'n');
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"another version", "mrclip2\n" + good.substr(8), "no entry of this version"},
      {"cut short", good.substr(0, good.size() - 3), "a value cut short"},
      {"length past the end", "mrclip1\nvideo_name 99\nabc\n", "a value cut short"},
      {"no line after the value", "mrclip1\nvideo_name 3\nabcX", "a value cut short"},
      {"unknown name", "mrclip1\nauth_header 3\nabc\n", "unknown value auth_header"},
      {"over its room", "mrclip1\nvideo_name 64\n" + long_name + "\n", "refused video_name"},
      {"NUL inside", std::string("mrclip1\nvideo_name 5\na\0b.m\n", 27), "refused video_name"},
      {"no number", "mrclip1\nattempts 2\nx1\n", "refused attempts"},
      {"past its type", "mrclip1\nattempts 10\n9999999999\n", "refused attempts"},
      {"a flag that is no flag", "mrclip1\nstored 1\n2\n", "refused stored"},
      {"a negative size of a count", "mrclip1\nvideo_name -1\n\n", "a value cut short"},
  };
  for (const Case& c : cases) {
    UploadEntry entry;
    std::string why;
    EXPECT_FALSE(DecodeUploadEntry(c.bytes, &entry, &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

}  // namespace

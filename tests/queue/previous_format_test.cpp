// Entries the previous release wrote (its own bytes, in
// tests/queue/previous_format) carried over at a start: every value comes
// back, in its place among this release's entries and within the start's
// bound; a damaged file is set aside; a clip of another id's owner is not
// taken for the one already carried over.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "queue/entry_file.h"
#include "queue/previous_entry_file.h"
#include "queue/previous_upload_entry.h"
#include "queue/queue_store.h"
#include "queue/upload_entry_codec.h"
#include "tests/queue/queue_test_support.h"

namespace {

using namespace std::string_literals;

constexpr std::size_t kBound = 64;
constexpr const char* kEveryValue = "entry-0000000000000007";  // id 7, sequence 3
constexpr const char* kLater = "entry-0000000000000009";       // id 9, sequence 5

// What the fixture's first file was written from.
UploadEntry EveryValue() {
  UploadEntry e;
  e.id = 7;
  auto& r = e.node;
  r.trip_id.SetWhole("trip-7");
  r.trip_node_id.SetWhole("tripnode-8");
  r.node_status.SetWhole("open");
  r.event_node_id.SetWhole("node-3");
  r.node_seq.SetWhole("12");
  r.incident_report_id.SetWhole("report-5");
  r.node_type.SetWhole("incident");
  r.attributes.SetWhole("a=1;b=2");
  r.video_name.SetWhole("rvsub/clip\nwith \"quotes\", \x01, \xff.mp4");
  r.video_size.SetWhole("3221225472");
  r.latitude.SetWhole("51.5007");
  r.longitude.SetWhole("-0.1246");
  r.gyro_x.SetWhole("0.01");
  r.gyro_y.SetWhole("-0.02");
  r.gyro_z.SetWhole("9.81");
  r.speed.SetWhole("88");
  r.speed_mph.SetWhole("55");
  r.speed_unit.SetWhole("kmh");
  r.direction.SetWhole("NE");
  r.altitude.SetWhole("35.2");
  r.incident_time.SetWhole("2026-12-30T08:15:00Z");
  r.daylight.SetWhole("1");
  r.time_offset.SetWhole("+0100");
  r.video_upload_status.SetWhole("pending");
  r.map_upload_status.SetWhole("done");
  r.camera_id.SetWhole("CAM0042");
  r.mode.SetWhole("parking");
  r.targets.request_id.SetWhole("request-9");
  r.targets.video_url.SetWhole("https://store.test/bucket");
  r.targets.video_key.SetWhole("clips/a.mp4");
  r.targets.map_url.SetWhole("https://store.test/maps");
  r.targets.map_key.SetWhole("maps/a.json");
  e.named = false;
  e.stored = true;
  e.attempts_counted = 3;
  e.attempts_ended = 4;
  e.queued_at_s = 1800000000;
  e.pause_s = 120;
  // The fixture's device, inode and change time are dropped: this release
  // keeps the size and modification time alone.
  e.identity = {true, 3221225472, -5};
  return e;
}

UploadEntry Clip(const char* name) {
  UploadEntry entry;
  entry.node.video_name.SetWhole(name);
  entry.queued_at_s = 1800000050;
  return entry;
}

struct Opened {
  OpenedQueue queue;
  std::string lines;
};

Opened Open(const TempFolder& folder, std::size_t bound = kBound) {
  testing::internal::CaptureStdout();
  OpenedQueue queue =
      OpenQueueStore(folder.path().c_str(), bound, PosixFileSystem(), CarryOverUploadEntry);
  return {std::move(queue), testing::internal::GetCapturedStdout()};
}

std::vector<std::pair<EntryId, std::uint64_t>> Places(const std::vector<StoredEntry>& entries) {
  std::vector<std::pair<EntryId, std::uint64_t>> places;
  for (const StoredEntry& entry : entries) places.emplace_back(entry.id, entry.sequence);
  return places;
}

std::string VideoName(const StoredEntry& stored) {
  UploadEntry entry;
  std::string why;
  EXPECT_EQ(DecodeUploadEntry(stored.payload, &entry, &why), EntryDecode::kWhole) << why;
  return std::string(entry.node.video_name.view());
}

// Between the two previous files, a clip this release queued with sequence 4.
TEST(PreviousFormat, CarriedOverWithEveryValueInItsPlaceOnce) {
  TempFolder folder;
  WriteWhole(folder / kEveryValue, PreviousFixture(kEveryValue));
  WriteWhole(folder / kLater, PreviousFixture(kLater));
  WriteWhole(folder / EntryFileName({4, 11}), EncodeUploadEntry(Clip("rvsub/new.mp4")));
  {
    const Opened opened = Open(folder);
    EXPECT_NE(
        opened.lines.find("Queue entries carried over from the previous format: 2 of 2 found"),
        std::string::npos)
        << opened.lines;
    const std::vector<StoredEntry>& entries = opened.queue.entries;
    ASSERT_EQ(Places(entries),
              (std::vector<std::pair<EntryId, std::uint64_t>>{{7, 3}, {11, 4}, {9, 5}}));
    UploadEntry back;
    back.id = 7;
    std::string why;
    ASSERT_EQ(DecodeUploadEntry(entries[0].payload, &back, &why), EntryDecode::kWhole) << why;
    // Every value through this release's form: what the previous one did not
    // keep (attempts started, time waited, a node created) starts at none.
    EXPECT_EQ(EncodeUploadEntry(back), EncodeUploadEntry(EveryValue()));
    EXPECT_EQ(VideoName(entries[2]), "rvsub/b.mp4");
    EXPECT_FALSE(Exists(folder / kEveryValue));
    EXPECT_FALSE(Exists(folder / kLater));
    EXPECT_EQ(ReadWhole(folder / EntryFileName({3, 7})), entries[0].payload);
  }
  // The next start finds this release's files alone, and queues after them.
  Opened again = Open(folder);
  EXPECT_EQ(again.lines.find("previous format"), std::string::npos) << again.lines;
  EXPECT_EQ(Places(again.queue.entries),
            (std::vector<std::pair<EntryId, std::uint64_t>>{{7, 3}, {11, 4}, {9, 5}}));
  ASSERT_EQ(again.queue.store.Put(12, EncodeUploadEntry(Clip("rvsub/c.mp4"))).status,
            StoreStatus::kDone);
  EXPECT_TRUE(Exists(folder / EntryFileName({6, 12})));
}

// The previous files take their place in the bound like any entry: the
// newest beyond it is set aside unread, in the form it had.
TEST(PreviousFormat, CountsTowardTheStartsBoundInItsOrder) {
  TempFolder folder;
  WriteWhole(folder / kEveryValue, PreviousFixture(kEveryValue));
  WriteWhole(folder / kLater, PreviousFixture(kLater));
  WriteWhole(folder / EntryFileName({4, 11}), EncodeUploadEntry(Clip("rvsub/new.mp4")));
  const Opened opened = Open(folder, 2);
  EXPECT_EQ(Places(opened.queue.entries),
            (std::vector<std::pair<EntryId, std::uint64_t>>{{7, 3}, {11, 4}}));
  EXPECT_NE(opened.lines.find("holds 3 entries, over the bound of 2: the newest 1 set aside"),
            std::string::npos)
      << opened.lines;
  EXPECT_NE(opened.lines.find("carried over from the previous format: 1 of 2 found"),
            std::string::npos)
      << opened.lines;
  EXPECT_EQ(ReadWhole(folder / (std::string(kLater) + ".unread")), PreviousFixture(kLater));
}

// A file cut short, grown, flipped or copied under another entry's name is
// set aside, its line saying why, and the whole one still comes over.
TEST(PreviousFormat, DamagedFileIsSetAsideAndTheOthersCarriedOver) {
  const std::string whole = PreviousFixture(kLater);
  std::string flipped = whole;
  flipped[100] ^= 0x04;
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"entry-0000000000000009", whole.substr(0, whole.size() - 1), "shorter than its length"},
      {"entry-0000000000000009", whole + "x", "longer than its length"},
      {"entry-0000000000000009", flipped, "checksum mismatch"},
      {"entry-0000000000000009", whole.substr(0, 40), "shorter than its header"},
      {"entry-0000000000000008", whole, "header names another entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempFolder folder;
    WriteWhole(folder / kEveryValue, PreviousFixture(kEveryValue));
    WriteWhole(folder / c.name, c.bytes);
    const Opened opened = Open(folder);
    EXPECT_NE(opened.lines.find(std::string("Queue entry ") + c.name + " set aside as " + c.name +
                                ".corrupt: " + c.why),
              std::string::npos)
        << opened.lines;
    EXPECT_NE(opened.lines.find("carried over from the previous format: 1 of 2 found"),
              std::string::npos)
        << opened.lines;
    EXPECT_EQ(Places(opened.queue.entries),
              (std::vector<std::pair<EntryId, std::uint64_t>>{{7, 3}}));
    EXPECT_EQ(ReadWhole(folder / (std::string(c.name) + ".corrupt")), c.bytes);
  }
}

// After a rollback the previous release counts its ids from 1 again: a
// previous file whose id this release's entry holds is another clip, and
// comes over with an id of its own; the same clip left in both forms by a
// cut is one entry, and counts once toward the bound.
TEST(PreviousFormat, AnotherClipWithTheSameIdIsKeptApart) {
  std::string carried;
  std::string why;
  ASSERT_TRUE(
      CarryOverUploadEntry(PreviousFixture(kLater).substr(kPreviousHeaderSize), &carried, &why))
      << why;
  const struct {
    const char* name;
    EntryName held;
    std::string payload;
    std::vector<std::pair<EntryId, std::uint64_t>> want;
  } cases[] = {
      {"another clip, another sequence",
       {2, 9},
       EncodeUploadEntry(Clip("rvsub/x.mp4")),
       {{9, 2}, {10, 5}}},
      {"another clip, the same name",
       {5, 9},
       EncodeUploadEntry(Clip("rvsub/x.mp4")),
       {{9, 5}, {10, 5}}},
      {"the same clip, carried before a cut", {5, 9}, carried, {{9, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    WriteWhole(folder / kLater, PreviousFixture(kLater));
    WriteWhole(folder / EntryFileName(c.held), c.payload);
    // A bound of just the clips there are: an entry in both forms is one.
    const Opened opened = Open(folder, c.want.size());
    EXPECT_EQ(Places(opened.queue.entries), c.want) << opened.lines;
    EXPECT_EQ(opened.lines.find("over the bound"), std::string::npos) << opened.lines;
    EXPECT_FALSE(Exists(folder / kLater));
    EXPECT_NE(opened.lines.find("carried over from the previous format: 1 of 1 found"),
              std::string::npos)
        << opened.lines;
  }
}

// The previous release's payload read as it read it: a value it would have
// refused refuses the entry here too, with its name.
TEST(PreviousFormat, PayloadThePreviousReleaseWouldRefuseIsRefused) {
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"mrclip2\nvideo_name 5\na.mp4\n", "no entry of the previous format"},
      {"mrclip1\nvideo_name 9\na.mp4\n", "a value cut short"},
      {"mrclip1\nvideo_name 5\na.mp4", "a value cut short"},
      {"mrclip1\nsecret 1\nx\n", "unknown value secret"},
      {"mrclip1\nstored 1\n2\n", "refused stored"},
      {"mrclip1\nattempts 2\nxy\n", "refused attempts"},
      {"mrclip1\nidentity_inode 21\n184467440737095516160\n", "refused identity_inode"},
      {"mrclip1\nspeed 9\n123456789\n", "refused speed"},
      {"mrclip1\nmode 3\na\0b\n"s, "refused mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string payload;
    std::string why;
    EXPECT_FALSE(CarryOverUploadEntry(c.bytes, &payload, &why));
    EXPECT_EQ(why, c.why);
  }
  std::string payload;
  std::string why;
  ASSERT_TRUE(CarryOverUploadEntry("mrclip1\n", &payload, &why)) << why;
  EXPECT_EQ(payload.rfind("{\"version\":1,", 0), 0u) << payload;
}

}  // namespace

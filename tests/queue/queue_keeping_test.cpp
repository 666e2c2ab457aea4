// The queue kept from before a start: entries another release wrote load
// when this one can read them, and are set aside (never deleted) when not.
#include "queue/queue_keeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "queue/entry_file.h"
#include "tests/queue/queue_test_support.h"

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

TEST(QueueKeeping, LoadsWhatALaterReleaseWroteAndSetsAsideWhatItCannotRead) {
  TempFolder folder;
  ASSERT_EQ(chmod(folder.path().c_str(), 0700), 0);
  const std::string later = EntryFileName({1, 4});
  const std::string newer = EntryFileName({2, 7});
  const std::string broken = EntryFileName({3, 9});
  // A later release's member this one does not know, in the same version.
  WriteWhole(folder / later,
             R"({"version":1,"video_name":"rvsub/a.mp4","tries":2,"lane":{"kind":"wifi"}})");
  WriteWhole(folder / newer, R"({"version":2,"clip":{"name":"rvsub/b.mp4"}})");
  WriteWhole(folder / broken, R"({"version":1,"video_name":"rvsub/c.mp4","tri)");
  UploadQueue queue;
  testing::internal::CaptureStdout();
  OpenKeptQueue(folder.path().c_str(), &queue);
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines, "Queue entry " + newer + " set aside as " + newer +
                       ".newer: version 2, newer than this release's 1\n"
                       "Queue entry " +
                       broken + " set aside as " + broken +
                       ".corrupt: not JSON (cut short)\n"
                       "upload queue: 1 clips kept from before; resumed after the first login\n");
  ASSERT_EQ(queue.size(), 1u);
  queue.Resume();
  const std::optional<UploadEntry> kept = queue.TakeDue(0, nullptr);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->id, 4u);
  EXPECT_EQ(kept->node.video_name, "rvsub/a.mp4");
  EXPECT_EQ(kept->attempts_ended, 2);
  // Never deleted: the newer release's entry is there, byte for byte.
  EXPECT_EQ(ReadWhole(folder / (newer + ".newer")),
            R"({"version":2,"clip":{"name":"rvsub/b.mp4"}})");
  EXPECT_TRUE(Exists(folder / (broken + ".corrupt")));
  EXPECT_TRUE(Exists(folder / later));
}

}  // namespace

#include "upload/announced_size.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/settings.h"

namespace {

std::string Folder() {
  // Drops trailing slashes so that joining with "/" gives the very path the printed line is
  // compared with; a lone "/" is kept.
  std::string folder = testing::TempDir();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

struct Clip {
  // The process id keeps test programs running at the same time apart. name must stay declared
  // before path, whose initializer uses it.
  std::string name = "announced_size_" + std::to_string(getpid()) + ".mp4";
  std::string path = Folder() + "/" + name;
};

void WriteBytes(const std::string& path, std::size_t size, std::ios::openmode mode) {
  // The stream is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(path, std::ios::binary | mode) << std::string(size, 'v');
}

struct Outcome {
  bool postable;
  curl_off_t size;  // what the form would announce
  std::string printed;
};

Outcome Await(const Clip& clip, const char* announced, int64_t wait_ms) {
  VideoFile video;
  EXPECT_EQ(OpenVideoFile(Folder().c_str(), clip.name.c_str(), &video), VideoOpen::kOpened);
  const std::string folder = Folder();
  const ClipPlace place{folder.c_str(), clip.name.c_str(), clip.path.c_str()};
  testing::internal::CaptureStdout();
  const bool postable = AwaitAnnouncedSize(place, announced, wait_ms, &video);
  return {postable, video.size, testing::internal::GetCapturedStdout()};
}

// Without waiting: a file that holds the announced size, or an announcement
// that is no byte count, is posted as it is; a shorter one is not.
TEST(AnnouncedSizeTest, AShorterClipIsNeverPosted) {
  const Clip clip;
  WriteBytes(clip.path, 1000, std::ios::trunc);
  struct Case {
    const char* announced;
    bool postable;
  };
  // Only a valid count above 1000 holds the clip back. The twenty-digit number does not fit in 64
  // bits, so it counts as no byte count and the clip is posted.
  const Case cases[] = {
      {"1000", true},     {"999", true}, {"", true},      {"-1", true},
      {"0x10", true},     {"1e3", true}, {"1001", false}, {"99999999999999999999", true},
      {"2097159", false},
  };
  for (const Case& c : cases) {
    const Outcome out = Await(clip, c.announced, 0);
    EXPECT_EQ(out.postable, c.postable) << c.announced;
    EXPECT_EQ(out.size, 1000) << c.announced;
    const std::string line = "video shorter than announced :" + clip.path +
                             " holds 1000 bytes, announced " + c.announced + "\n";
    EXPECT_EQ(out.printed, c.postable ? "" : line) << c.announced;
  }
  std::remove(clip.path.c_str());
}

// The RTOS is still closing the file: once it holds the announced size, it
// is posted with that size.
TEST(AnnouncedSizeTest, AClipThatReachesItsSizeWhileWaitedForIsPostedWhole) {
  const Clip clip;
  WriteBytes(clip.path, 1000, std::ios::trunc);
  // Appends the missing 24 bytes after 300 ms, 1000 + 24 = 1024, well inside the 60-second wait.
  std::thread closer([&] {
    usleep(300 * 1000);
    WriteBytes(clip.path, 24, std::ios::app);
  });
  const Outcome out = Await(clip, "1024", 60 * 1000);
  closer.join();
  EXPECT_TRUE(out.postable);
  EXPECT_EQ(out.size, 1024);
  EXPECT_EQ(out.printed, "");
  std::remove(clip.path.c_str());
}

// The value's reading and its lines are the settings' (tests/core); the wait
// is what the start installed.
TEST(AnnouncedSizeTest, TheWaitComesFromItsSetting) {
  const Settings before = ProcessSettings();
  Settings settings;
  EXPECT_EQ(ClipSizeWaitMs(), 10000);
  settings.clip_size_wait_s = 3;
  InstallSettings(settings);
  EXPECT_EQ(ClipSizeWaitMs(), 3000);
  InstallSettings(before);
}

}  // namespace

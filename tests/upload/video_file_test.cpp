#include "upload/video_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The folder the tests open their files below, as the upload opens videos
// below the SD card directory.
std::string Folder() {
  std::string folder = testing::TempDir();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string TempName(const std::string& label) {
  return "video_file_" + std::to_string(getpid()) + "_" + label;
}

std::string TempPath(const std::string& label) { return Folder() + "/" + TempName(label); }

VideoOpen Open(const std::string& label, VideoFile* video) {
  return OpenVideoFile(Folder().c_str(), TempName(label).c_str(), video);
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What the reader handed over, and how its last call ended.
struct Drain {
  std::string bytes;
  std::size_t last = 0;
};

Drain ReadToEnd(VideoFile* video, std::size_t chunk) {
  Drain drain;
  std::string buffer(chunk, '\0');
  for (int calls = 0; calls < 10000; ++calls) {
    drain.last = ReadVideoFile(buffer.data(), 1, chunk, video);
    if (drain.last == 0 || drain.last == CURL_READFUNC_ABORT) break;
    drain.bytes.append(buffer.data(), drain.last);
  }
  return drain;
}

// The file changes after the first read, as when the camera rewrites or
// cuts it while the upload runs.
enum class Change { kNone, kTruncateTo, kAppend, kRewriteInPlace, kReplace };

struct ChangeCase {
  const char* name;
  std::size_t size;        // at open
  Change change;           // after the first read of 1000 bytes
  long amount;             // the new length, or the bytes appended
  std::size_t want_bytes;  // what the transfer gets in all
  bool want_abort;         // the transfer is aborted instead of ending the part
  bool want_changed;       // ... because the file is no longer the one opened
};

void ChangeFile(const std::string& path, Change change, long amount) {
  switch (change) {
    case Change::kNone:
      break;
    case Change::kTruncateTo:
      ASSERT_EQ(truncate(path.c_str(), amount), 0);
      break;
    case Change::kAppend:
      std::ofstream(path, std::ios::binary | std::ios::app) << std::string(amount, 'Z');
      break;
    case Change::kRewriteInPlace: {
      // The bytes already sent rewritten, and a modification time that surely
      // differs: what is still to come reads as before.
      std::fstream(path, std::ios::binary | std::ios::in | std::ios::out)
          << std::string(amount, 'Z');
      timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      break;
    }
    case Change::kReplace: {
      // A new file of the same size renamed over the name: the old one stays
      // readable through the open descriptor.
      const std::string fresh = path + ".new";
      WriteFile(fresh, Pattern(static_cast<std::size_t>(amount)));
      ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
      break;
    }
  }
}

class VideoFileChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(VideoFileChange, HandsOverTheAnnouncedSizeOrAborts) {
  const ChangeCase& c = GetParam();
  const std::string path = TempPath(c.name);
  const std::string original = Pattern(c.size);
  WriteFile(path, original);

  VideoFile video;
  ASSERT_EQ(Open(c.name, &video), VideoOpen::kOpened);
  EXPECT_EQ(video.size, static_cast<curl_off_t>(c.size));

  constexpr std::size_t kChunk = 1000;
  std::string first(kChunk, '\0');
  std::size_t got = ReadVideoFile(first.data(), 1, kChunk, &video);
  ASSERT_EQ(got, kChunk);
  ChangeFile(path, c.change, c.amount);
  Drain rest = ReadToEnd(&video, kChunk);

  const std::string all = first + rest.bytes;
  EXPECT_EQ(all.size(), c.want_bytes);
  EXPECT_EQ(all, original.substr(0, c.want_bytes)) << "bytes differ from the file as opened";
  EXPECT_EQ(rest.last, c.want_abort ? CURL_READFUNC_ABORT : 0u);
  EXPECT_EQ(video.cut_short, c.want_abort && !c.want_changed);
  EXPECT_EQ(video.changed, c.want_changed);
  EXPECT_EQ(video.sent, static_cast<curl_off_t>(c.want_bytes));
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoFileChange,
    testing::Values(
        ChangeCase{"Unchanged", 5500, Change::kNone, 0, 5500, false, false},
        // Cut inside what is still to come: what is left is read, then abort.
        ChangeCase{"TruncatedAhead", 5500, Change::kTruncateTo, 2500, 2500, true, false},
        // Cut to what was already sent, or to nothing: the next read aborts.
        ChangeCase{"TruncatedToSent", 5500, Change::kTruncateTo, 1000, 1000, true, false},
        ChangeCase{"TruncatedToEmpty", 5500, Change::kTruncateTo, 0, 1000, true, false},
        // Grown, rewritten or replaced: the last chunk is held back, so the
        // form is never closed over bytes of two versions.
        ChangeCase{"Grown", 5500, Change::kAppend, 4096, 5000, true, true},
        ChangeCase{"RewrittenInPlace", 5500, Change::kRewriteInPlace, 1000, 5000, true, true},
        ChangeCase{"Replaced", 5500, Change::kReplace, 5500, 5000, true, true}),
    [](const testing::TestParamInfo<ChangeCase>& row) { return std::string(row.param.name); });

TEST(VideoFile, SeekToStartReadsTheFileAgain) {
  const std::string path = TempPath("seek");
  const std::string original = Pattern(3000);
  WriteFile(path, original);
  VideoFile video;
  ASSERT_EQ(Open("seek", &video), VideoOpen::kOpened);
  Drain once = ReadToEnd(&video, 700);
  ASSERT_EQ(once.bytes, original);

  EXPECT_EQ(SeekVideoFile(&video, 0, SEEK_SET), CURL_SEEKFUNC_OK);
  EXPECT_EQ(video.sent, 0);
  EXPECT_EQ(ReadToEnd(&video, 700).bytes, original);
  // Only positions from the start and inside the file can be sought.
  EXPECT_EQ(SeekVideoFile(&video, 0, SEEK_END), CURL_SEEKFUNC_CANTSEEK);
  EXPECT_EQ(SeekVideoFile(&video, 3001, SEEK_SET), CURL_SEEKFUNC_CANTSEEK);
  std::remove(path.c_str());
}

TEST(VideoFile, EmptyFileEndsAtOnce) {
  const std::string path = TempPath("empty");
  WriteFile(path, "");
  VideoFile video;
  ASSERT_EQ(Open("empty", &video), VideoOpen::kOpened);
  EXPECT_EQ(video.size, 0);
  EXPECT_EQ(ReadToEnd(&video, 100).last, 0u);
  EXPECT_FALSE(video.cut_short);
  std::remove(path.c_str());
}

// Nothing that has no size to announce is opened; a pipe must not block the
// caller waiting for a writer.
TEST(VideoFile, RefusesWhatIsNoReadableRegularFile) {
  const std::string dir = TempPath("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string fifo = TempPath("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string locked = TempPath("locked");
  WriteFile(locked, "secret");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);

  struct Refusal {
    const char* what;
    std::string label;
  };
  for (const Refusal& r : {Refusal{"missing", "missing"}, Refusal{"directory", "dir"},
                           Refusal{"pipe", "fifo"}, Refusal{"mode 000", "locked"}}) {
    // Root reads a mode-000 file; the check means something only for others.
    if (std::string(r.what) == "mode 000" && geteuid() == 0) continue;
    VideoFile video;
    EXPECT_EQ(Open(r.label, &video), VideoOpen::kUnreadable) << r.what;
    EXPECT_LT(video.fd.get(), 0) << r.what;
  }
  rmdir(dir.c_str());
  std::remove(fifo.c_str());
  std::remove(locked.c_str());
}

// A tree below the opened folder where links point at readable files: none
// of them may be followed, by openat2 or by the walk one component at a time
// that kernels without it get. Real subfolders still work.
class VideoFileLinks : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = TempPath("links");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/real").c_str(), 0755), 0);
    WriteFile(root_ + "/real/clip.mp4", "clip");
    WriteFile(root_ + "/top.mp4", "top");
    ASSERT_EQ(symlink("real/clip.mp4", (root_ + "/leaf.mp4").c_str()), 0);
    ASSERT_EQ(symlink("real", (root_ + "/linked").c_str()), 0);
    ASSERT_EQ(symlink("..", (root_ + "/real/up").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", (root_ + "/dangling.mp4").c_str()), 0);
    gVideoOpenTryResolve = GetParam();
  }
  void TearDown() override {
    gVideoOpenTryResolve = true;
    for (const char* entry :
         {"/real/clip.mp4", "/real/up", "/top.mp4", "/leaf.mp4", "/linked", "/dangling.mp4"}) {
      unlink((root_ + entry).c_str());
    }
    rmdir((root_ + "/real").c_str());
    rmdir(root_.c_str());
  }
  std::string root_;
};

TEST_P(VideoFileLinks, FollowsNoLinkBelowTheFolder) {
  const struct {
    const char* name;
    VideoOpen want;
    const char* bytes;
  } cases[] = {
      {"top.mp4", VideoOpen::kOpened, "top"},
      {"real/clip.mp4", VideoOpen::kOpened, "clip"},
      {"./real//./clip.mp4", VideoOpen::kOpened, "clip"},
      // The name follows the folder's own slash: leading ones are empty parts.
      {"/real/clip.mp4", VideoOpen::kOpened, "clip"},
      {"//real//clip.mp4", VideoOpen::kOpened, "clip"},
      {"/top.mp4", VideoOpen::kOpened, "top"},
      {"/linked/clip.mp4", VideoOpen::kRefusedPath, ""},
      {"//real/up/top.mp4", VideoOpen::kRefusedPath, ""},
      {"leaf.mp4", VideoOpen::kRefusedPath, ""},
      {"linked/clip.mp4", VideoOpen::kRefusedPath, ""},
      {"real/up/top.mp4", VideoOpen::kRefusedPath, ""},
      {"dangling.mp4", VideoOpen::kRefusedPath, ""},
      {"real/none.mp4", VideoOpen::kUnreadable, ""},
      {"none/clip.mp4", VideoOpen::kUnreadable, ""},
  };
  for (const auto& c : cases) {
    VideoFile video;
    EXPECT_EQ(OpenVideoFile(root_.c_str(), c.name, &video), c.want) << c.name;
    if (c.want != VideoOpen::kOpened) {
      EXPECT_LT(video.fd.get(), 0) << c.name;
      continue;
    }
    EXPECT_EQ(ReadToEnd(&video, 100).bytes, c.bytes) << c.name;
    EXPECT_FALSE(video.changed) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, VideoFileLinks, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& way) {
                           return std::string(way.param ? "Openat2First" : "WalkOnly");
                         });

// The type libcurl itself gives a file part by its name; the store keeps it
// with the object.
TEST(VideoFile, FilePartTypeFollowsTheNameAsLibcurlWould) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"EVT_20240512_081533_0017.mp4", "application/octet-stream"},
      {"clip", "application/octet-stream"},
      {"map.PNG", "image/png"},
      {"a.jpeg", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"page.html", "text/html"},
      {".xml", "application/xml"},
      {"xml", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_STREQ(FilePartContentType(c.name), c.type) << c.name;
}

}  // namespace

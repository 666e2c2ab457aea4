#include "video_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string TempPath(const std::string& label) {
  return testing::TempDir() + "video_file_" + std::to_string(getpid()) + "_" + label;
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
enum class Change { kNone, kTruncateTo, kAppend };

struct ChangeCase {
  const char* name;
  std::size_t size;        // at open
  Change change;           // after the first read of 1000 bytes
  long amount;             // the new length, or the bytes appended
  std::size_t want_bytes;  // what the transfer gets in all
  bool want_abort;         // the transfer is aborted instead of ending the part
};

class VideoFileChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(VideoFileChange, HandsOverTheAnnouncedSizeOrAborts) {
  const ChangeCase& c = GetParam();
  const std::string path = TempPath(c.name);
  const std::string original = Pattern(c.size);
  WriteFile(path, original);

  VideoFile video;
  ASSERT_TRUE(OpenVideoFile(path.c_str(), &video));
  EXPECT_EQ(video.size, static_cast<curl_off_t>(c.size));

  constexpr std::size_t kChunk = 1000;
  std::string first(kChunk, '\0');
  std::size_t got = ReadVideoFile(first.data(), 1, kChunk, &video);
  ASSERT_EQ(got, kChunk);
  if (c.change == Change::kTruncateTo) {
    ASSERT_EQ(truncate(path.c_str(), c.amount), 0);
  } else if (c.change == Change::kAppend) {
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(c.amount, 'Z');
  }
  Drain rest = ReadToEnd(&video, kChunk);

  const std::string all = first + rest.bytes;
  EXPECT_EQ(all.size(), c.want_bytes);
  EXPECT_EQ(all, original.substr(0, c.want_bytes)) << "bytes differ from the file as opened";
  EXPECT_EQ(rest.last, c.want_abort ? CURL_READFUNC_ABORT : 0u);
  EXPECT_EQ(video.cut_short, c.want_abort);
  EXPECT_EQ(video.sent, static_cast<curl_off_t>(c.want_bytes));
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoFileChange,
    testing::Values(ChangeCase{"Unchanged", 5500, Change::kNone, 0, 5500, false},
                    // Cut inside what is still to come: what is left is read, then abort.
                    ChangeCase{"TruncatedAhead", 5500, Change::kTruncateTo, 2500, 2500, true},
                    // Cut to what was already sent, or to nothing: the next read aborts.
                    ChangeCase{"TruncatedToSent", 5500, Change::kTruncateTo, 1000, 1000, true},
                    ChangeCase{"TruncatedToEmpty", 5500, Change::kTruncateTo, 0, 1000, true},
                    // Grown: the form announced the old size, and gets exactly that.
                    ChangeCase{"Grown", 5500, Change::kAppend, 4096, 5500, false}),
    [](const testing::TestParamInfo<ChangeCase>& row) { return std::string(row.param.name); });

TEST(VideoFile, SeekToStartReadsTheFileAgain) {
  const std::string path = TempPath("seek");
  const std::string original = Pattern(3000);
  WriteFile(path, original);
  VideoFile video;
  ASSERT_TRUE(OpenVideoFile(path.c_str(), &video));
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
  ASSERT_TRUE(OpenVideoFile(path.c_str(), &video));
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
  const std::string missing = TempPath("missing");
  const std::string locked = TempPath("locked");
  WriteFile(locked, "secret");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);

  struct Refusal {
    const char* what;
    std::string path;
  };
  for (const Refusal& r : {Refusal{"missing", missing}, Refusal{"directory", dir},
                           Refusal{"pipe", fifo}, Refusal{"mode 000", locked}}) {
    // Root reads a mode-000 file; the check means something only for others.
    if (std::string(r.what) == "mode 000" && geteuid() == 0) continue;
    VideoFile video;
    EXPECT_FALSE(OpenVideoFile(r.path.c_str(), &video)) << r.what;
    EXPECT_LT(video.fd.get(), 0) << r.what;
  }
  rmdir(dir.c_str());
  std::remove(fifo.c_str());
  std::remove(locked.c_str());
}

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

/*
 * Drives PostFile and MediaUpload over loopback and compares the returned result and the printed
 * text with exact expectations. A test writes its target into the shared gState, takes a snapshot
 * of the event node, and passes that snapshot to the call while standard output is captured. Tests
 * that need no answer point at a closed port; the others start a TlsSink first, because the target
 * URL needs its port, and read the sink's request only after the call returned. The fixture
 * supplies the clip on disk and the certificate to trust, and resets the process-wide state
 * afterwards.
 */
#include "upload/media_upload.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "core/shared_state.h"
#include "tls_sink.h"

namespace {

// Starts from a copy of the installed settings, so just the bundle path changes and the other
// settings keep their values. Null stands for an empty path.
void SetCaBundle(const char* path) {
  Settings settings = ProcessSettings();
  settings.ca_bundle = path != nullptr ? path : "";
  InstallSettings(settings);
}

// A loopback port that nothing listens on: a transfer that is attempted ends
// with "couldn't connect", one that is refused beforehand never gets there.
int ClosedPort() {
  int port = 0;
  // The kernel picks a free port for the listener; closing it at once leaves a number that was
  // free a moment ago.
  close(ListenOnLoopback(&port));
  return port;
}

// Sets the URL and the seven fixed form fields in one edit, with the values that the form test
// later looks for. The key is derived from the name: "clip.mp4" gives "clips/clip.mp4". Extra form
// fields are not touched here, so a test adds its own afterwards.
void SetUploadTarget(const std::string& url, const std::string& name) {
  gState.EditEventNode([&](EventRecord& e) {
    e.video_name.Set(name);
    e.targets.video_url.SetWhole(url);
    e.targets.video_key.SetWhole("clips/" + name);
    e.targets.bucket.SetWhole("dashcam");
    e.targets.amz_algorithm.SetWhole("AWS4-HMAC-SHA256");
    e.targets.amz_credential.SetWhole("AKIDEXAMPLE/20240101/us-east-1/s3/aws4_request");
    e.targets.amz_date.SetWhole("20240101T000000Z");
    e.targets.policy.SetWhole("eyJleHBpcmF0aW9uIjoiMjAzMC0wMS0wMVQwMDowMDowMFoifQ==");
    e.targets.amz_signature.SetWhole("0123456789abcdef");
  });
}

struct Outcome {
  RequestResult result;
  std::string out;
};

// The upload worker's own copy of the event node, as a run passes it.
EventRecord RunCopy() { return gState.SnapshotEventNode(); }

// The snapshot is taken before the capture starts, so the captured text is what PostFile itself
// printed.
Outcome RunPostFile(const char* tag) {
  const EventRecord run = RunCopy();
  testing::internal::CaptureStdout();
  RequestResult result = PostFile(tag, run);
  return {result, testing::internal::GetCapturedStdout()};
}

// The name and URL are of the ordinary kind, which leaves the null tag as the reason to fail. Not
// even the "==> PostFile" heading that other runs print may appear.
TEST(PostFile, MissingTagFailsSilently) {
  SetUploadTarget("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/b", "clip.mp4");
  Outcome run = RunPostFile(nullptr);
  EXPECT_EQ(run.result.status, RESULT_FAILED);
  EXPECT_EQ(run.result.http_code, 0);
  EXPECT_EQ(run.out, "");
}

// Names are judged by their "/"-separated components: only a component that
// is exactly ".." climbs out of the SD card directory.
struct NameCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* label;
  std::string name;
  bool refused;
};

class PostFileName : public testing::TestWithParam<NameCase> {};

TEST_P(PostFileName, RefusedBeforeAnyTransferOrAttempted) {
  const NameCase& c = GetParam();
  std::string url = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/dashcam";
  SetUploadTarget(url, c.name);

  Outcome run = RunPostFile("test");

  // Refused and attempted names give the same result values, so the last printed line alone tells
  // them apart: "../etc/passwd" must end in the refusal line, "a..b" in the read error.
  EXPECT_EQ(run.result.status, RESULT_FAILED);
  EXPECT_EQ(run.result.http_code, 0);
  EXPECT_EQ(run.result.message, "");
  std::string head = "==> PostFile\nurl :" + url + "\nfile name :" + c.name + "\n";
  if (c.refused) {
    EXPECT_EQ(run.out, head + "refused file name :" + c.name + "\n");
  } else {
    // Accepted: the name is looked up under /tmp/SD0, where no such file is.
    EXPECT_EQ(run.out, head + "server error:" + std::to_string(CURLE_READ_ERROR) + "\n");
  }
}

// With the nine characters of "/tmp/SD0/" this makes a path of 72 characters.
const std::string kLongestName(63, 'v');

std::string NameLabel(const testing::TestParamInfo<NameCase>& name) { return name.param.label; }

INSTANTIATE_TEST_SUITE_P(
    Names, PostFileName,
    testing::Values(NameCase{"Empty", "", true}, NameCase{"Parent", "..", true},
                    NameCase{"LeadingParent", "../etc/passwd", true},
                    NameCase{"InnerParent", "clips/../../x.mp4", true},
                    NameCase{"TrailingParent", "clips/..", true},
                    NameCase{"DotsInsideName", "a..b", false},
                    NameCase{"DotsStartName", "..clip.mp4", false},
                    NameCase{"ThreeDots", ".../x.mp4", false},
                    NameCase{"CurrentDir", "./clip.mp4", false},
                    // Past 54 characters a 64-byte path would cut it: neither cut nor refused.
                    NameCase{"LongestName", kLongestName, false}),
    NameLabel);

class PostFileAnswer : public testing::Test {
 protected:
  void SetUp() override {
    // The result is ignored because the directory may be there already; it is also left in place
    // afterwards.
    mkdir("/tmp/SD0", 0755);
    // Longest name a video_name holds, unique per run so parallel runs keep apart.
    name_ = "u" + std::to_string(getpid()) + "_";
    // For process 1234 the prefix "u1234_" has 6 characters, so 63 - 6 - 4 = 53 fillers and ".mp4"
    // bring the name to 63.
    name_ += std::string(63 - name_.size() - 4, 'x') + ".mp4";
    path_ = "/tmp/SD0/" + name_;
    // Numbered lines make 31890 bytes in which a lost, repeated or swapped piece would show.
    for (int i = 0; i < 3000; ++i) content_ += "frame " + std::to_string(i) + "\n";
    // The temporary stream closes at the end of this statement, so the clip is complete on disk
    // before a test posts it.
    std::ofstream(path_, std::ios::binary) << content_;
    SetCaBundle(certificate_.cert_path().c_str());
  }
  // The settings stop naming the certificate file before the fixture's members are destroyed,
  // which is when that file is removed.
  void TearDown() override {
    gState.Reset();
    SetCaBundle(nullptr);
    std::remove(path_.c_str());
  }
  TestCertificate certificate_;
  std::string name_;
  std::string path_;
  std::string content_;
};

// The fields beyond the fixed seven follow them in the service's order,
// and the file still comes last.
TEST_F(PostFileAnswer, FormCarriesFieldsInOrderThenTheFile) {
  TlsSink sink(certificate_, 204, "");
  SetUploadTarget("https://127.0.0.1:" + std::to_string(sink.port()) + "/dashcam", name_);
  const std::string token(4095, 'T');  // the longest value a field keeps
  gState.EditEventNode([&](EventRecord& e) {
    // A failed ASSERT leaves just this lambda, not the test; the search for the parts below would
    // then report the missing field.
    ASSERT_TRUE(e.targets.extra_form_fields.Add("X-Amz-Security-Token", token));
    ASSERT_TRUE(e.targets.extra_form_fields.Add("success_action_status", "204"));
  });

  Outcome run = RunPostFile("test");
  const std::string& request = sink.request();

  EXPECT_EQ(run.result.status, RESULT_OK);
  EXPECT_EQ(run.result.http_code, 204);
  EXPECT_EQ(request.rfind("POST /dashcam HTTP/1.1\r\n", 0), 0u) << request.substr(0, 200);
  EXPECT_NE(request.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  // Stores refuse a form of unknown length: it is announced whole, never chunked.
  const std::size_t head_end = request.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = request.substr(0, head_end);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  const std::string body_length =
      "Content-Length: " + std::to_string(request.size() - head_end - 4) + "\r\n";
  // The line ending cut off with the head is put back, so the length matches even as the last
  // header. Ending the pattern with it also keeps 123 from matching 1234.
  EXPECT_NE((head + "\r\n").find(body_length), std::string::npos) << head;

  const std::string parts[] = {
      "name=\"key\"\r\n\r\nclips/" + name_ + "\r\n",
      "name=\"bucket\"\r\n\r\ndashcam\r\n",
      "name=\"X-Amz-Algorithm\"\r\n\r\nAWS4-HMAC-SHA256\r\n",
      "name=\"X-Amz-Credential\"\r\n\r\nAKIDEXAMPLE/20240101/us-east-1/s3/aws4_request\r\n",
      "name=\"X-Amz-Date\"\r\n\r\n20240101T000000Z\r\n",
      "name=\"Policy\"\r\n\r\neyJleHBpcmF0aW9uIjoiMjAzMC0wMS0wMVQwMDowMDowMFoifQ==\r\n",
      "name=\"X-Amz-Signature\"\r\n\r\n0123456789abcdef\r\n",
      "name=\"X-Amz-Security-Token\"\r\n\r\n" + token + "\r\n",
      "name=\"success_action_status\"\r\n\r\n204\r\n",
      "name=\"file\"; filename=\"" + name_ + "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
  };
  // Each search starts where the previous part ended, so a part that came too early is not found.
  // After the last one, this is the position of the file's first byte.
  std::size_t at = 0;
  for (const std::string& part : parts) {
    std::size_t found = request.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part;
    at = found + part.size();
  }
  // The file's bytes follow its part's head directly.
  EXPECT_EQ(request.compare(at, content_.size(), content_), 0);
  // The clip's own text never contains "name=", so a hit could come only from a further part.
  EXPECT_EQ(request.find("name=", at), std::string::npos) << "file part is not the last";

  EXPECT_NE(run.out.find("file name :" + name_ + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nUpload speed "), std::string::npos);
  EXPECT_NE(run.out.find(" bytes/sec\nTotal download time: "), std::string::npos);
  // Compared at the end of the output, because the speed and time lines before it vary from run to
  // run.
  const std::string tail = "Succeeded\nlen:0, \n";  // a 204 carries no body
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
}

struct AnswerCase {
  int code;
  const char* body;
  int32_t want_status;
};

// The fixture is not parameterized itself, so the parameter comes in through a second base.
class PostFileCode : public PostFileAnswer, public testing::WithParamInterface<AnswerCase> {};

TEST_P(PostFileCode, JudgedByHttpCodeAlone) {
  const AnswerCase& c = GetParam();
  TlsSink sink(certificate_, c.code, c.body);
  SetUploadTarget("https://127.0.0.1:" + std::to_string(sink.port()) + "/dashcam", name_);

  Outcome run = RunPostFile("test");

  EXPECT_EQ(run.result.status, c.want_status);
  EXPECT_EQ(run.result.http_code, c.code);
  EXPECT_EQ(run.result.message, "");
  // The body is printed but never becomes the message. For 201 the output ends in "Failed: 201",
  // then "len:15, <PostResponse/>", so a success code other than the accepted ones is still a
  // failure.
  std::string verdict =
      c.want_status == RESULT_OK ? "Succeeded\n" : "Failed: " + std::to_string(c.code) + "\n";
  std::string tail = verdict + "len:" + std::to_string(strlen(c.body)) + ", " + c.body + "\n";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
}

INSTANTIATE_TEST_SUITE_P(Codes, PostFileCode,
                         testing::Values(AnswerCase{200, "stored", RESULT_OK},
                                         AnswerCase{201, "<PostResponse/>", RESULT_FAILED},
                                         AnswerCase{403, "<Error>AccessDenied</Error>",
                                                    RESULT_FAILED}));

// The store's answer is held to 1 MiB: one byte more ends the transfer as a
// failure, and the line says why; exactly the limit is still an answer.
TEST_F(PostFileAnswer, AnswerPastItsLimitEndsTheTransfer) {
  for (std::size_t size : {kStoreAnswerLimit, kStoreAnswerLimit + 1}) {
    SCOPED_TRACE(size);
    // Each round has its own sink and therefore its own port, so the target is set again too.
    TlsSink sink(certificate_, 200, std::string(size, 'a'));
    SetUploadTarget("https://127.0.0.1:" + std::to_string(sink.port()) + "/dashcam", name_);

    Outcome run = RunPostFile("test");
    sink.request();

    if (size == kStoreAnswerLimit) {
      EXPECT_EQ(run.result.status, RESULT_OK);
      EXPECT_NE(run.out.find("Succeeded\nlen:1048576, aaa"), std::string::npos);
      continue;
    }
    EXPECT_EQ(run.result.status, RESULT_FAILED);
    // The sink did answer 200, but a transfer cut short reports no code. Refusing a piece in the
    // write callback is what makes libcurl end with CURLE_WRITE_ERROR.
    EXPECT_EQ(run.result.http_code, 0);
    const std::string want = "answer refused: more than 1048576 bytes\nserver error:" +
                             std::to_string(CURLE_WRITE_ERROR) + "\n";
    ASSERT_GE(run.out.size(), want.size());
    EXPECT_EQ(run.out.substr(run.out.size() - want.size()), want);
  }
}

// The store is trusted through the same authority file as the cloud, and
// through nothing else.
TEST_F(PostFileAnswer, RefusesStoreOutsideTrustedAuthorities) {
  TlsSink sink(certificate_, 204, "");
  SetUploadTarget("https://127.0.0.1:" + std::to_string(sink.port()) + "/dashcam", name_);
  // A real certificate, only not the one the sink presents, so the failure comes from verification
  // and not from an unreadable bundle.
  TestCertificate stranger;
  SetCaBundle(stranger.cert_path().c_str());

  Outcome run = RunPostFile("test");
  sink.request();

  EXPECT_EQ(run.result.status, RESULT_FAILED);
  EXPECT_EQ(run.result.http_code, 0);
  std::string want = "server error:" + std::to_string(CURLE_PEER_FAILED_VERIFICATION) + "\n";
  ASSERT_GE(run.out.size(), want.size());
  EXPECT_EQ(run.out.substr(run.out.size() - want.size()), want);
}

// The climbing name ends the run before any transfer. The second heading also shows that a tag was
// passed, since PostFile prints nothing without one.
TEST(MediaUpload, AnnouncesItselfAndPostsWithTag) {
  SetUploadTarget("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/b", "../x");
  testing::internal::CaptureStdout();
  RequestResult result = MediaUpload(RunCopy());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.status, RESULT_FAILED);
  EXPECT_EQ(out.rfind("==> MediaUpload\n==> PostFile\n", 0), 0u) << out;
}

}  // namespace

#include "cloud/relogin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

RequestResult Answered(int32_t http_code) {
  RequestResult result;
  result.http_code = http_code;
  result.status = http_code == 200 ? RESULT_OK : RESULT_FAILED;
  return result;
}

// A request whose answers come from a list, one per send, and a login that
// succeeds or not; what each side saw is kept.
struct FakeCloud {
  std::vector<int32_t> answers;
  bool login_succeeds = true;
  std::vector<std::string> sent_headers;
  int logins = 0;
  std::vector<std::string> refused_headers;

  RequestResult Run() {
    return SendWithRelogin(
        "Authorization: Bearer old",
        [this](const char* header) {
          sent_headers.emplace_back(header);
          return Answered(answers.at(sent_headers.size() - 1));
        },
        [this](const char* refused, AuthHeader* header) {
          refused_headers.emplace_back(refused);
          ++logins;
          header->SetWhole("Authorization: Bearer new");
          return login_succeeds;
        });
  }
};

TEST(ReloginTest, OnlyA401LogsInOnceAndSendsTheRequestOnceMoreWithTheNewToken) {
  const std::string old_token = "Authorization: Bearer old";
  const std::string new_token = "Authorization: Bearer new";
  struct Case {
    const char* name;
    std::vector<int32_t> answers;
    bool login_succeeds;
    int32_t outcome;
    int logins;
    std::vector<std::string> sent_headers;
  };
  const Case cases[] = {
      {"success", {200}, true, 200, 0, {old_token}},
      {"another refusal", {403}, true, 403, 0, {old_token}},
      {"no answer", {0}, true, 0, 0, {old_token}},
      {"401, then success", {401, 200}, true, 200, 1, {old_token, new_token}},
      {"401 twice is the failure it is", {401, 401}, true, 401, 1, {old_token, new_token}},
      {"401, then another failure", {401, 500}, true, 500, 1, {old_token, new_token}},
      {"a failed login sends nothing more", {401}, false, 401, 1, {old_token}},
  };
  for (const Case& c : cases) {
    FakeCloud cloud{c.answers, c.login_succeeds, {}, 0, {}};
    EXPECT_EQ(cloud.Run().http_code, c.outcome) << c.name;
    EXPECT_EQ(cloud.logins, c.logins) << c.name;
    EXPECT_EQ(cloud.sent_headers, c.sent_headers) << c.name;
    // The login hears which token was refused, to log in only while it is
    // still the one stored.
    EXPECT_EQ(cloud.refused_headers, std::vector<std::string>(c.logins, old_token)) << c.name;
  }
}

}  // namespace

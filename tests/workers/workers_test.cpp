#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "core/shared_state.h"
#include "fake_notifier.h"
#include "rtos/messages.h"
#include "workers/message_worker.h"
#include "workers/upload_worker.h"

TEST(MessageWorker, AnswersTheAcknowledgementWithItsFixedFrame) {
  TakeSentRecords();
  char text[kStatusTextSize] = {};
  MessageWorkerServe(MSG_VIDEO_UPLOAD_DONE, text);
  auto sent = TakeSentRecords();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].MessageId(), MSG_VIDEO_UPLOAD_DONE);
  EXPECT_EQ(sent[0].Text(), R"({"code":0,"status":0,"message":"RTOS_MSG_VIDEO_UPLOAD_DONE"})");
}

TEST(MessageWorker, DropsCodesItDoesNotServe) {
  TakeSentRecords();
  char text[kStatusTextSize] = {};
  for (uint32_t code : {0u, 21u, uint32_t{MSG_UPLOAD_ALL}, uint32_t{MSG_PARKING_MODE},
                        uint32_t{MSG_UPLOAD_PROGRESS}, uint32_t{MSG_MEDIA_UPLOAD}, 0xffffffffu}) {
    MessageWorkerServe(code, text);
  }
  EXPECT_TRUE(TakeSentRecords().empty());
}

TEST(UploadWorker, DropsSingleStepCodesAndAnArmedRetryWaitsForAnEmptyPass) {
  TakeSentRecords();
  UploadWorkerState state;
  state.retry_command = MSG_UPLOAD_ALL;
  for (uint32_t code : {uint32_t{MSG_CREATE_TRIP_NODE_EVENT}, uint32_t{MSG_TRIP_NODE_UPLOAD},
                        uint32_t{MSG_MEDIA_UPLOAD}, uint32_t{MSG_TRIP_NODE_UPLOAD_STATUS},
                        uint32_t{MSG_VIDEO_UPLOAD_DONE}}) {
    gState.PostCommand(SLOT_UPLOAD, code);
    testing::internal::CaptureStdout();
    UploadWorkerPass(&state);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << std::hex << code;
    EXPECT_EQ(gState.TakeCommand(SLOT_UPLOAD), 0u);
  }
  EXPECT_EQ(state.retry_counter, 0);
  EXPECT_EQ(state.retry_command, uint32_t{MSG_UPLOAD_ALL});
  EXPECT_TRUE(TakeSentRecords().empty());
}

TEST(UploadWorker, RetryPauseReadsADecimalPrefixIsNeverNegativeAndAtMostOneDay) {
  struct Case {
    const char* value;  // null: unset
    unsigned seconds;
  } cases[] = {
      {nullptr, 30},
      {"5", 5},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {" 7s", 7},
      {"-3", 0},
      {"+2", 2},
      {"86400", 86400},
      {"86401", 86400},
      {"99999999999999", 86400},
      {"100000000000000000000", 86400},  // beyond long: strtol's clamp, then one day
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME", c.value, 1);
    } else {
      unsetenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME");
    }
    EXPECT_EQ(RetryPauseSeconds(), c.seconds) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QX_ENV_VIDEO_UPLOD_RETRY_TIME");
}

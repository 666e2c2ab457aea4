/*
 * Calls the worker's serve function directly with message codes, then inspects the records sent:
 * one fixed reply for the acknowledgement, none for unserved codes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/shared_state.h"
#include "fake_notifier.h"
#include "rtos/messages.h"
#include "rtos/notify.h"
#include "workers/message_worker.h"

TEST(MessageWorker, AnswersTheAcknowledgementWithItsFixedFrame) {
  // Discards records left from earlier sends, which would upset the exact count below.
  TakeSentRecords();
  char text[kStatusTextSize] = {};
  MessageWorkerServe(MSG_ACKNOWLEDGE, text);
  auto sent = TakeSentRecords();
  // ASSERT stops the test here, so sent[0] is never read from an empty result.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].MessageId(), MSG_ACKNOWLEDGE);
  EXPECT_EQ(sent[0].Text(), R"({"code":0,"status":0,"message":"RTOS_MSG_VIDEO_UPLOAD_DONE"})");
}

TEST(MessageWorker, DropsCodesItDoesNotServe) {
  TakeSentRecords();
  char text[kStatusTextSize] = {};
  // The braced list needs one element type, hence the uint32_t wrapping around the enumerators.
  for (uint32_t code : {0u, 21u, uint32_t{MSG_UPLOAD_ALL}, uint32_t{MSG_PARKING_MODE},
                        uint32_t{MSG_UPLOAD_PROGRESS}, uint32_t{MSG_MEDIA_UPLOAD}, 0xffffffffu}) {
    MessageWorkerServe(code, text);
  }
  EXPECT_TRUE(TakeSentRecords().empty());
}

/*
 * Calls cbEvent as the event source would and checks what each event leaves behind: the text it
 * prints, the code it posts into one of two command slots, and the clips it adds to gUploadQueue.
 * These results live in globals that outlast a test, so tests clear the slots and the queue before
 * relying on them. Reading a slot with TakeCommand also empties it, which both the clearing and
 * the checks use. The last tests cover the hex dump's line layout and payloads that carry no
 * terminating NUL.
 */
#include "rtos/event_intake.h"

#include <gtest/gtest.h>

#include <string>

#include "core/phone_link.h"
#include "core/shared_state.h"
#include "fake_notifier.h"
#include "queue/upload_queue.h"
#include "rtos/messages.h"

namespace {

// Sends one event and returns what it printed. GoogleTest allows one stdout capture at a time, so
// each capture has to be fetched before the next begins.
std::string Output(uint32_t id, const std::string& payload) {
  testing::internal::CaptureStdout();
  cbEvent(id, payload.c_str(), static_cast<int32_t>(payload.size()), 0);
  return testing::internal::GetCapturedStdout();
}

// Taking a command leaves its slot at 0, so the results can be ignored here.
void EmptySlots() {
  gState.TakeCommand(SLOT_MESSAGE);
  gState.TakeCommand(SLOT_UPLOAD);
}

}  // namespace

TEST(EventTable, CardAndFileEventsPrintTheirTwoLines) {
  EXPECT_EQ(Output(1, "SD0"), "Got RTOS Card Inserted\nSD0 is inserted\n\n");
  EXPECT_EQ(Output(2, "SD0"), "Got RTOS Card Removed\nSD0 is removed\n\n");
  EXPECT_EQ(Output(3, "SD0"), "Got RTOS Card Formatted\nSD0 is formatted\n\n");
  EXPECT_EQ(Output(4, "a.mp4"), "Got RTOS File Created\na.mp4 is created\n\n");
  EXPECT_EQ(Output(5, "a.mp4"), "Got RTOS File Deleted\na.mp4 is deleted\n\n");
}

// An empty payload is announced and then refused: nothing is stored and no code is posted. Event
// 11 isn't in this list, since the table below expects it to post its code even with an empty
// payload.
TEST(EventTable, AnnouncedEventsRefuseAnEmptyPayload) {
  EmptySlots();
  // A known address is stored first, so a refused event 6 that still wiped the account would be
  // seen.
  gState.EditAccount([&](Account& a) { a.user_email.Set("kept@example.com"); });
  EXPECT_EQ(Output(6, ""),
            "Got EVENTNOTIFIER_RTOSEVENT_USRE_INFO\nInvalid event param, length is 0\n\n");
  EXPECT_EQ(gState.SnapshotAccount().user_email.view(), "kept@example.com");
  for (uint32_t id : {1u, 2u, 3u, 4u, 5u, 7u, 9u, 10u}) {
    EXPECT_NE(Output(id, "").find("Invalid event param, length is 0\n"), std::string::npos) << id;
  }
  // One check after the loop is enough, because a code posted by any of these events would still
  // be waiting in the slot.
  EXPECT_EQ(gState.TakeCommand(SLOT_MESSAGE), 0u);
}

// Codes the upload worker would drop (event 12's acknowledgement, the
// single steps of events 16 to 19) are not posted, so they never displace
// a parking request; event 20 queues the clip instead of posting a code.
TEST(EventTable, EachEventPostsItsCodeIntoItsSlot) {
  struct Case {
    uint32_t event;
    std::string payload;
    CommandSlot slot;
    uint32_t code;  // 0: neither slot gets one
    std::size_t queued;
  } cases[] = {
      {6, "{}", SLOT_MESSAGE, MSG_ACKNOWLEDGE, 0},
      {7, "x", SLOT_MESSAGE, MSG_ACKNOWLEDGE, 0},
      {9, "x", SLOT_MESSAGE, MSG_ACKNOWLEDGE, 0},
      {10, "{}", SLOT_MESSAGE, MSG_ACKNOWLEDGE, 0},
      {11, "", SLOT_MESSAGE, MSG_ACKNOWLEDGE, 0},
      {12, "", SLOT_UPLOAD, 0, 0},
      {13, "", SLOT_MESSAGE, MSG_USER_LOGIN, 0},
      {14, "", SLOT_MESSAGE, MSG_TRIP_INIT, 0},
      {15, "", SLOT_MESSAGE, MSG_CREATE_TRIP_NODE, 0},
      {16, "", SLOT_UPLOAD, 0, 0},
      {17, "", SLOT_UPLOAD, 0, 0},
      {18, "", SLOT_UPLOAD, 0, 0},
      {19, "", SLOT_UPLOAD, 0, 0},
      {20, "", SLOT_UPLOAD, 0, 1},
      {21, "", SLOT_MESSAGE, 21, 0},
      {22, "", SLOT_UPLOAD, MSG_PARKING_MODE, 0},
  };
  for (auto& c : cases) {
    // Slots and queue are emptied for each row; otherwise a code or clip from the row before would
    // be counted for this event.
    EmptySlots();
    gUploadQueue.Reset();
    testing::internal::CaptureStdout();
    cbEvent(c.event, c.payload.c_str(), static_cast<int32_t>(c.payload.size()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gState.TakeCommand(c.slot), c.code) << "event " << c.event;
    const CommandSlot other = c.slot == SLOT_MESSAGE ? SLOT_UPLOAD : SLOT_MESSAGE;
    // The other slot must be empty too, so a code posted to the wrong place fails even when the
    // expected code is 0.
    EXPECT_EQ(gState.TakeCommand(other), 0u) << "event " << c.event;
    EXPECT_EQ(gUploadQueue.size(), c.queued) << "event " << c.event;
  }
  gUploadQueue.Reset();
}

// Event 20 queues the event node as it stands; an event 12 right after it
// is the next clip's and changes nothing queued, nor a waiting parking
// request. A placeholder name marks the clip as not named by its own event.
TEST(EventTable, EventTwentyQueuesItsClipAndLaterEventsLeaveItAlone) {
  EmptySlots();
  gUploadQueue.Reset();
  gState.Reset();
  const std::string first = R"({"video":{"name":"first.mp4","size":"10"}})";
  const std::string next = R"({"video":{"name":"second.mp4","size":"20"}})";
  const std::string placeholder = R"({"video":{"name":"none","size":"30"}})";
  testing::internal::CaptureStdout();
  cbEvent(12, first.c_str(), static_cast<int32_t>(first.size()), 0);
  cbEvent(22, "{}", 2, 0);
  cbEvent(20, "", 0, 0);
  cbEvent(12, next.c_str(), static_cast<int32_t>(next.size()), 0);
  // The placeholder name doesn't replace second.mp4, but its size does replace 20, so the second
  // clip is queued as second.mp4 with size 30 and not marked as named.
  cbEvent(12, placeholder.c_str(), static_cast<int32_t>(placeholder.size()), 0);
  cbEvent(20, "", 0, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gState.TakeCommand(SLOT_UPLOAD), uint32_t{MSG_PARKING_MODE});
  auto entry = gUploadQueue.TakeDue(0, nullptr);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->node.video_name, "first.mp4");
  EXPECT_EQ(entry->node.video_size, "10");
  EXPECT_TRUE(entry->named);
  // Once the first clip is removed, the next TakeDue hands out the second, which shows they leave
  // in the order they were queued.
  gUploadQueue.Remove(entry->id);
  entry = gUploadQueue.TakeDue(0, nullptr);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->node.video_name, "second.mp4");  // the placeholder kept it
  EXPECT_EQ(entry->node.video_size, "30");
  EXPECT_FALSE(entry->named);
  gUploadQueue.Reset();
  gState.Reset();
}

// The number is printed as eight hex digits, so event 23 shows as 0x00000017. With no data the
// byte line is simply blank.
TEST(EventTable, UnknownEventsAreDumpedInHex) {
  EmptySlots();
  EXPECT_EQ(Output(23, "abc"),
            "cbEvent: unknown event 0x00000017\n\ndata length: 3\n61 62 63 \n\n");
  EXPECT_EQ(Output(0, ""), "cbEvent: unknown event 0x00000000\n\ndata length: 0\n\n\n");
  EXPECT_EQ(gState.TakeCommand(SLOT_MESSAGE), 0u);
  EXPECT_EQ(gState.TakeCommand(SLOT_UPLOAD), 0u);
}

// Uses 33 bytes because 17 + 16 fills exactly two lines: the first ends after index 16 and the
// second after index 32. One more newline closes the dump.
TEST(DumpHex, FirstLineHoldsSeventeenBytesLaterLinesSixteen) {
  unsigned char bytes[33];
  for (int i = 0; i < 33; ++i) bytes[i] = static_cast<unsigned char>(i);
  testing::internal::CaptureStdout();
  DumpHex(bytes, 33);
  std::string out = testing::internal::GetCapturedStdout();
  std::string expected = "\ndata length: 33\n";
  // Two hex digits, a space and the terminating NUL take exactly four bytes.
  char hex[4];
  for (int i = 0; i < 33; ++i) {
    std::snprintf(hex, sizeof hex, "%02x ", i);
    expected += hex;
    if (i == 16 || i == 32) expected += "\n";
  }
  expected += "\n";
  EXPECT_EQ(out, expected);
}

TEST(EventIntake, NeverReadsPastTheGivenLength) {
  // A payload without a terminating NUL: ASan flags any read past its end.
  std::string json = R"({"status":"2"})";
  // The array is exactly as long as the JSON, so the first byte past the payload already lies
  // outside the allocation.
  auto* bytes = new char[json.size()];
  json.copy(bytes, json.size());
  testing::internal::CaptureStdout();
  cbEvent(8, bytes, static_cast<int32_t>(json.size()), 0);
  // A length of 3 must print only {"s, even though more bytes follow in the same buffer.
  cbEvent(1, bytes, 3, 0);
  cbEvent(99, bytes, static_cast<int32_t>(json.size()), 0);
  std::string out = testing::internal::GetCapturedStdout();
  delete[] bytes;
  EXPECT_EQ(gPhoneLink.State(), 2);
  EXPECT_NE(out.find("{\"s is inserted\n"), std::string::npos);
}

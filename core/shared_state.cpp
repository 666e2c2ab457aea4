/*
 * Moves data between the event thread and the two workers under one lock. A command is recorded
 * under that lock and the slot's signal is given after it is released; the worker then takes the
 * code, and 0 tells it that nothing waits. For a parking request the take comes first, since it is
 * what fills the copy TakenParkingEvent returns. Cloud answers come back through StoreAnswer into
 * the shared records and, where a run is given, into its own copy.
 */
#include "core/shared_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/never_destroyed.h"
#include "core/phone_link.h"
#include "rtos/messages.h"

SharedState& gState = NeverDestroyed<SharedState>();

std::mutex gEnvMutex;

EnvValue ReadEnvironment(const char* name, char* value, std::size_t size) {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  if (size > 0) value[0] = '\0';
  const char* text = getenv(name);
  if (text == nullptr) return EnvValue::kUnset;
  const std::size_t length = std::strlen(text);
  // The NUL needs a byte too: a buffer of 4 takes "abc" but not "abcd". With size 0 even an empty
  // value ends here, and nothing is written.
  if (length >= size) return EnvValue::kTooLong;
  std::memcpy(value, text, length + 1);
  return EnvValue::kSet;
}

WorkSignal& SharedState::Wake(CommandSlot slot) {
  static WorkSignal* const signals = new WorkSignal[2];  // never destroyed: see the header
  return signals[slot == SLOT_MESSAGE ? 0 : 1];
}

Account SharedState::SnapshotAccount() const {
  MutexLock lock(mutex_);
  return records_.account;
}

NodeRecord SharedState::SnapshotTripNode() const {
  MutexLock lock(mutex_);
  return records_.trip_node;
}

EventRecord SharedState::SnapshotEventNode() const {
  MutexLock lock(mutex_);
  return records_.event_node;
}

namespace {

// The incident report id is also one of the RTOS's values; the one the
// service issued replaces it, as the later requests send it.
void StoreUploadTargets(const UploadTargets& issued, EventRecord& record) {
  record.targets = issued;
  record.incident_report_id.SetWhole(issued.incident_report_id.view());
}

}  // namespace

// The trip id is needed by both flows, the trip nodes and the event nodes.
void SharedState::StoreAnswer(const CloudAnswer& answer, EventRecord* run) {
  if (const auto* login = std::get_if<LoginToken>(&answer)) {
    {
      // The inner block ends the lock before Notify, so the woken worker does not run into a mutex
      // still held here.
      MutexLock lock(mutex_);
      records_.account.auth_header.SetWhole(kBearerPrefix + login->token);
    }
    // Whichever request's login brought it, a queue kept from before a
    // restart waits for a token: the upload worker looks at once.
    Wake(SLOT_UPLOAD).Notify();
    return;
  }
  MutexLock lock(mutex_);
  if (const auto* trip = std::get_if<TripIdAnswer>(&answer)) {
    records_.trip_node.trip_id.SetWhole(trip->id);
    records_.event_node.trip_id.SetWhole(trip->id);
  } else if (const auto* trip_node = std::get_if<TripNodeIdAnswer>(&answer)) {
    records_.trip_node.trip_node_id.SetWhole(trip_node->id);
  } else if (const auto* event_node = std::get_if<EventNodeIdAnswer>(&answer)) {
    records_.event_node.event_node_id.SetWhole(event_node->id);
    if (run != nullptr) run->event_node_id.SetWhole(event_node->id);
  } else if (const auto* targets = std::get_if<UploadTargets>(&answer)) {
    records_.event_node.incident_report_id.SetWhole(targets->incident_report_id.view());
    if (run != nullptr) StoreUploadTargets(*targets, *run);
  }
}

void SharedState::QueueMessageCode(uint32_t code) {
  WaitingCode* const queue = records_.message_queue;
  std::size_t& waiting = records_.message_waiting;
  // 0 is TakeMessageCode's answer for an empty queue, so it cannot be queued as a code.
  if (code == 0) return;
  if (code == MSG_ACKNOWLEDGE) {
    // Only the newest entry may grow, which keeps arrival order: two acknowledgements, a request
    // and another acknowledgement become counts 2, 1 and 1.
    if (waiting > 0 && queue[waiting - 1].code == code) {
      // Held at the maximum: wrapping to 0 would make the decrement in TakeMessageCode run below
      // zero.
      if (queue[waiting - 1].count < UINT32_MAX) ++queue[waiting - 1].count;
      return;
    }
  } else {
    for (std::size_t i = 0; i < waiting; ++i) {
      if (queue[i].code == code) return;  // still waiting: served once
    }
  }
  // Not reached with the codes the event thread posts (see WaitingCode).
  if (waiting == kMessageQueueDepth) return;
  queue[waiting++] = WaitingCode{code, 1};
}

uint32_t SharedState::TakeMessageCode() {
  WaitingCode* const queue = records_.message_queue;
  std::size_t& waiting = records_.message_waiting;
  if (waiting == 0) return 0;
  const uint32_t code = queue[0].code;
  // An entry with count 3 gives its code on three calls and leaves the queue on the third; only
  // then do the later ones move up.
  if (--queue[0].count == 0) {
    for (std::size_t i = 1; i < waiting; ++i) queue[i - 1] = queue[i];
    --waiting;
  }
  return code;
}

void SharedState::PostCommand(CommandSlot slot, uint32_t code) {
  {
    MutexLock lock(mutex_);
    if (slot == SLOT_MESSAGE) {
      QueueMessageCode(code);
    } else if (code == MSG_PARKING_MODE) {
      records_.parking_posted_event = records_.event_node;
      records_.parking_posted = true;
    }
  }
  Wake(slot).Notify();
}

uint32_t SharedState::TakeCommand(CommandSlot slot) {
  MutexLock lock(mutex_);
  if (slot == SLOT_MESSAGE) return TakeMessageCode();
  if (!records_.parking_posted) return 0;
  records_.parking_posted = false;
  // A second copy, so a parking request posted while the worker serves this one overwrites only
  // the posted event.
  records_.parking_taken_event = records_.parking_posted_event;
  return MSG_PARKING_MODE;
}

EventRecord SharedState::TakenParkingEvent() const {
  MutexLock lock(mutex_);
  return records_.parking_taken_event;
}

void SharedState::Reset() {
  {
    MutexLock lock(mutex_);
    records_ = Records{};
  }
  // Outside the lock, as the counter is atomic; the whole reset is therefore not one step to other
  // threads.
  signals_ = Signals{};
  gPhoneLink.Reset();
}

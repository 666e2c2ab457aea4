#pragma once
// The state shared by the event thread and the two command workers: the
// trip and event records, the account and the command slots, in one object
// that lives for the whole process. The phone link has its own
// (core/phone_link.h).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/records.h"
#include "core/text_field.h"
#include "core/thread_safety.h"
#include "core/work_signal.h"

// The RTOS's payloads edit one record in place, each event as one step.
enum SharedNode : uint8_t { SHARED_TRIP_NODE = 0, SHARED_EVENT_NODE = 1 };

// The message worker's slot keeps every code the RTOS sent, in arrival
// order; the upload worker's holds the parking request with its own values.
enum CommandSlot : uint8_t { SLOT_MESSAGE = 0, SLOT_UPLOAD = 1 };

// The message worker's waiting codes. A request code posted while the same
// code still waits is served once; every acknowledgement is a frame of its
// own, so a run of them is kept as one entry with a count. With at most a
// handful of distinct codes posted (the requests, the acknowledgement and
// the progress value) the queue never holds more than twice their number.
struct WaitingCode {
  uint32_t code = 0;
  uint32_t count = 0;
};
constexpr std::size_t kMessageQueueDepth = 16;

class SharedState {
 public:
  // One lock guards the records and the account. It is taken only inside
  // these operations and never held across a transfer, a sleep or a print:
  // the event thread holds stdout's lock (flockfile) while it stores a
  // payload, so a print under this lock could take the two in both orders.
  // The edits below hand out the guarded data for the length of one call;
  // `edit` and `read` must not print.

  Account SnapshotAccount() const EXCLUDES(mutex_);
  NodeRecord SnapshotTripNode() const EXCLUDES(mutex_);
  EventRecord SnapshotEventNode() const EXCLUDES(mutex_);

  // Stores what `answer` carries into the shared records and, for the upload
  // run's steps, into `run` (the run's own copy of the event node; may be
  // null). The event node keeps only what passes from one clip to the next,
  // the trip id, the node id and the incident report id; the run that sent a
  // node event or an upload init gets its id and targets as well: its later
  // steps use their own copy, whatever the RTOS has sent into the event node
  // meanwhile, and each run asks for targets of its own.
  void StoreAnswer(const CloudAnswer& answer, EventRecord* run) EXCLUDES(mutex_);

  template <typename Edit>
  void EditNode(SharedNode which, Edit&& edit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (which == SHARED_TRIP_NODE) {
      edit(records_.trip_node);
    } else {
      edit(static_cast<NodeRecord&>(records_.event_node));
    }
  }
  template <typename Read>
  void ReadNode(SharedNode which, Read&& read) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (which == SHARED_TRIP_NODE) {
      read(static_cast<const NodeRecord&>(records_.trip_node));
    } else {
      read(static_cast<const NodeRecord&>(records_.event_node));
    }
  }
  // The whole event node, its targets included.
  template <typename Edit>
  void EditEventNode(Edit&& edit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    edit(records_.event_node);
  }
  template <typename Edit>
  void EditAccount(Edit&& edit) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    edit(records_.account);
  }

  // The message slot: a code joins the queue (see WaitingCode); taking gives
  // the oldest, 0 when none waits. The upload slot: MSG_PARKING_MODE copies
  // the event node as it stands, so the notification carries this event's
  // values whatever the RTOS sends before it is served; a second one before
  // it was taken is served once, with the later values. Any other code
  // posted there is dropped, as the upload worker would drop it. The
  // slot's worker wakes at once.
  void PostCommand(CommandSlot slot, uint32_t code) EXCLUDES(mutex_);
  uint32_t TakeCommand(CommandSlot slot) EXCLUDES(mutex_);
  // The event node as the parking request last taken from the upload slot
  // carried it; only the upload worker takes that slot and reads this.
  EventRecord TakenParkingEvent() const EXCLUDES(mutex_);

  // What wakes the slot's worker: its codes, and for the upload worker also
  // a queued clip and a report of the phone link.
  // The signals outlive the object: a worker may still wait on one while
  // exit() runs the destructors, and destroying a condition variable with a
  // waiter blocks the exit.
  static WorkSignal& Wake(CommandSlot slot);

  // Increments the node counter and returns the new value, as one step, so
  // that no two nodes get the same number.
  int32_t NextNodeNumber() { return signals_.node_counter.fetch_add(1) + 1; }
  // The last number given, 0 before the first.
  int32_t LastNodeNumber() const { return signals_.node_counter.load(); }

  // Back to the state of a freshly started daemon: two assignments of fresh
  // values, so nothing can be left out.
  void Reset() EXCLUDES(mutex_);

 private:
  struct Records {
    NodeRecord trip_node;    // the message worker's trip flow
    EventRecord event_node;  // the upload worker's event-node and upload flow
    Account account;
    WaitingCode message_queue[kMessageQueueDepth];
    std::size_t message_waiting = 0;
    bool parking_posted = false;
    EventRecord parking_posted_event;  // written by the event thread
    EventRecord parking_taken_event;   // read by the upload worker
  };

  // An atomic that a fresh value can be assigned to, for Reset.
  template <typename T>
  struct ResettableAtomic : std::atomic<T> {
    ResettableAtomic() : std::atomic<T>(T{}) {}
    ResettableAtomic& operator=(const ResettableAtomic& other) {
      this->store(other.load());
      return *this;
    }
  };
  struct Signals {
    ResettableAtomic<int32_t> node_counter;  // the running device node number
  };

  void QueueMessageCode(uint32_t code) REQUIRES(mutex_);
  uint32_t TakeMessageCode() REQUIRES(mutex_);

  mutable Mutex mutex_;
  Records records_ GUARDED_BY(mutex_);
  Signals signals_;
};

// The one state of the process, built before main and never destroyed.
extern SharedState& gState;

// The event callback exports the GPS position while the workers read their
// settings; both go through this lock. (libcurl's own reads of its proxy
// variables do not: see PrepareGpsEnv.)
extern std::mutex gEnvMutex;
// A setting is used whole or not at all: a value that does not fit the
// caller's buffer is never used as its prefix (a folder's parent, the first
// digits of a number), and the caller says so in a line.
enum class EnvValue : uint8_t { kUnset, kSet, kTooLong };
// Copies the variable's value into `value` when it fits `size` with its NUL
// (kSet); else `value` is left empty.
EnvValue ReadEnvironment(const char* name, char* value, std::size_t size);

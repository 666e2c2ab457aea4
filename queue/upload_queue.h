#pragma once
// The clips waiting for the store: one entry per upload command of the
// RTOS, each with its own copy of the event node's values as they stood
// when it came, served in order until the clip is stored and the service
// told. The event thread adds; the upload worker takes the first due entry,
// attempts it on its own copy and writes the outcome back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clip_identity.h"
#include "core/records.h"
#include "core/thread_safety.h"
#include "core/work_signal.h"

using UploadEntryId = std::uint64_t;

// A clip comes with each incident the camera records: a few an hour on a
// busy drive, more in a crash. 64 is hours of incidents through a long
// outage, while the loop recording of a typical card has long overwritten
// the oldest of them (which gives those up anyway); at its fullest a start
// reads 64 small files.
constexpr std::size_t kUploadQueueBound = 64;

// Attempts written as started that never ended: each one ended the daemon
// (a card read that hung until the watchdog, a crash) or the power. From
// kUnendedBehind on the entry is served after every other entry, so that
// one clip cannot hold the others back; at kUnendedGiveUp it is given up.
// The bound is well above what power cuts do: the ignition going off
// mid-upload is the common moment, and a large clip on a slow link can be
// cut that way a few drives in a row. A clip that kills the daemon costs a
// restart (and its watchdog's wait) each time: eight is minutes, not days.
constexpr std::int32_t kUnendedBehind = 3;
constexpr std::int32_t kUnendedGiveUp = 8;

struct UploadEntry {
  UploadEntryId id = 0;
  EventRecord node;     // the clip's event node, as its upload command found it
  bool named = true;    // its node data event brought a video name of its own
  bool stored = false;  // in the store; only the status update is owed
  ClipIdentity identity;
  std::int32_t attempts_counted = 0;  // attempts that counted (a cut link does not)
  std::int32_t attempts_ended = 0;    // every attempt that ended, counted or not
  std::int64_t queued_at_s = 0;       // wall clock, when it was queued: for the record only
  std::int64_t pause_s = 0;           // the last pause, which the next one doubles
  std::int64_t due_ms = 0;            // monotonic; not kept across a restart
  // Attempts written as started before they ran: one that ended the daemon
  // (a hang, a crash) leaves this ahead of `attempts_ended`.
  std::int32_t attempts_started = 0;
  // Time this daemon saw the entry wait, summed across restarts from the
  // monotonic clock, so a stepped wall clock cannot age it.
  std::int64_t waited_ms = 0;
  // Its node event succeeded: later attempts continue on the same node ids.
  bool node_created = false;
  // Attempts in a row that the phone link's loss cut; not kept across a
  // restart.
  std::int32_t link_cuts = 0;
  bool aged = false;  // `waited_ms` counts from the last Age on; not kept
  // Found missing, or cut short, while the card was out; not kept.
  bool waits_for_card = false;
  // For whoever looks at the queue's folder (`mediarelay --queue`): the wall
  // clock's second the next attempt is due at as of the entry's last write
  // (0: at once), and what the last failed attempt said. Neither is read
  // back into the queue's own decisions.
  std::int64_t due_at_s = 0;
  std::string last_failure;
};

// Attempts of the entry written as started that never wrote their end.
std::int32_t UnendedAttempts(const UploadEntry& entry);

// kHeld: the queue is full; the clip waits (in memory) until the keeper has
// let go of the entries whose files are gone or replaced. kFull: refused,
// even the clips held that way are as many as the queue holds.
enum class QueueAdd { kAdded, kSame, kHeld, kFull };

// The values the RTOS gave for the node, not what the pipeline's answers
// wrote into the copy since: the same request asked again.
bool SameRequest(const EventRecord& a, const EventRecord& b);

class UploadQueue {
 public:
  // Queues `run` as a new entry. An entry of the same request (SameRequest)
  // already queued, waiting or being attempted, or held by a full queue, is
  // that request: nothing changes. Another node type or other values are
  // another incident.
  QueueAdd Add(const EventRecord& run, bool named, std::int64_t now_s) EXCLUDES(mutex_);

  // Entries kept from before a restart, in their order. Nothing is due
  // until Resume (the first login that succeeds, whichever request asked for
  // it: the account comes again with the RTOS's user info, and without a
  // token every attempt would fail).
  void Restore(std::vector<UploadEntry> entries) EXCLUDES(mutex_);
  void Resume() EXCLUDES(mutex_);

  bool resumed() const EXCLUDES(mutex_);

  // A copy of the first entry, in order, due at `now_ms`: the entries whose
  // attempts ended kUnendedBehind times unended come after all others.
  // Otherwise none, and `next_due_ms` (when given) says when the earliest
  // becomes due (-1: none waits). An entry attempted before also waits until
  // `least_pause_ms` after its last attempt ended, when that is later than
  // its own due time; one never attempted is due at once. The entry taken is
  // in flight until it is rescheduled, finished or removed: the keeper
  // leaves it alone.
  std::optional<UploadEntry> TakeDue(std::int64_t now_ms, std::int64_t* next_due_ms,
                                     std::int64_t least_pause_ms = 0) EXCLUDES(mutex_);

  // Adds the time since the last call to every entry's `waited_ms` (an
  // entry new since then starts counting now). Not a change to write: the
  // count goes to the card with the entry's next write.
  void Age(std::int64_t now_ms) EXCLUDES(mutex_);

  // The attempt of entry `id` starts: counted in `attempts_started`, a
  // change to write before it runs.
  void Started(UploadEntryId id) EXCLUDES(mutex_);
  // The store acknowledged the attempt's clip: the entry is stored, with the
  // run's ids and targets that the status update needs; a change to write
  // before the status update goes out.
  void NoteStored(const UploadEntry& attempted) EXCLUDES(mutex_);
  // The entry waits for the card, or until `due_ms`; nothing else changes
  // (nothing to write).
  void Wait(UploadEntryId id, std::int64_t due_ms) EXCLUDES(mutex_);

  // Writes an attempt's outcome back: its counts, identity, stored flag, due
  // time, and the run's ids and targets once its node exists.
  void Reschedule(const UploadEntry& attempted) EXCLUDES(mutex_);
  // The attempt stored the clip and told the service: the entry ends,
  // unless the RTOS asked for the clip again meanwhile (then as Reschedule).
  void Finish(const UploadEntry& attempted) EXCLUDES(mutex_);
  void Remove(UploadEntryId id) EXCLUDES(mutex_);
  // Removes the entry unless it is in flight; true when it did.
  bool RemoveIfIdle(UploadEntryId id) EXCLUDES(mutex_);
  // Every entry waiting for its pause is due now, its pause cut to what it
  // has waited (a link's hold, counted from the attempt's end, still holds).
  void MakeAllDue(std::int64_t now_ms) EXCLUDES(mutex_);

  // The RTOS's card events: removed (event 2); in again (event 1: every
  // entry that waits for the card is due at once) or formatted (event 3:
  // in, and a missing file is gone).
  void CardRemoved() EXCLUDES(mutex_);
  void CardIn(bool due_now) EXCLUDES(mutex_);
  bool card_out() const EXCLUDES(mutex_);
  // Times the card was removed: one removal and return within an attempt
  // still shows.
  std::uint32_t card_removals() const EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);

  // Clips held by a full queue (kHeld), and copies of the entries the keeper
  // may let go of to make room for them (none in flight).
  bool holds_clips() const EXCLUDES(mutex_);
  std::vector<UploadEntry> IdleEntries() const EXCLUDES(mutex_);
  // Queues the held clips as far as there is room; returns the names of
  // those still refused, for the keeper's lines and frames.
  std::vector<std::string> AdmitHeld() EXCLUDES(mutex_);

  // The video names a full queue refused, for the worker to report (the
  // event thread sends no frames).
  std::vector<std::string> TakeRefused() EXCLUDES(mutex_);

  // The entries changed since the last call, for the durable store: each id
  // with its entry, or none when it was removed. One write per change.
  struct Change {
    UploadEntryId id;
    std::optional<UploadEntry> entry;
  };
  std::vector<Change> TakeChanges() EXCLUDES(mutex_);
  // A change that could not be written: taken again with the next ones.
  void Unkept(UploadEntryId id) EXCLUDES(mutex_);
  // A change waits to be written.
  bool has_unkept() const EXCLUDES(mutex_);

  // Notified with every clip added or held, for the keeper that writes it.
  WorkSignal& keeper_signal() { return keeper_signal_; }

  // Back to empty, for tests.
  void Reset() EXCLUDES(mutex_);

 private:
  struct Held {
    EventRecord run;
    bool named;
    std::int64_t now_s;
  };
  QueueAdd AddLocked(const EventRecord& run, bool named, std::int64_t now_s) REQUIRES(mutex_);
  std::vector<UploadEntry>::iterator Find(UploadEntryId id) REQUIRES(mutex_);
  void Landed(UploadEntryId id) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::vector<UploadEntry> entries_ GUARDED_BY(mutex_);
  std::set<UploadEntryId> changed_ GUARDED_BY(mutex_);
  std::vector<std::string> refused_ GUARDED_BY(mutex_);
  std::vector<Held> held_ GUARDED_BY(mutex_);
  UploadEntryId in_flight_ GUARDED_BY(mutex_) = 0;
  std::int64_t aged_at_ms_ GUARDED_BY(mutex_) = 0;
  bool card_out_ GUARDED_BY(mutex_) = false;
  std::uint32_t card_removals_ GUARDED_BY(mutex_) = 0;
  WorkSignal keeper_signal_;
  UploadEntryId next_id_ GUARDED_BY(mutex_) = 1;
  bool resumed_ GUARDED_BY(mutex_) = true;  // false from a Restore to its Resume
};

extern UploadQueue& gUploadQueue;

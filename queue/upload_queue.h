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

using UploadEntryId = std::uint64_t;

// A clip comes with each incident the camera records: a few an hour on a
// busy drive, more in a crash. 64 is hours of incidents through a long
// outage, while the loop recording of a typical card has long overwritten
// the oldest of them (which gives those up anyway); at its fullest a start
// reads 64 small files.
constexpr std::size_t kUploadQueueBound = 64;

struct UploadEntry {
  UploadEntryId id = 0;
  EventRecord run;      // the event node as the clip's upload command found it
  bool named = true;    // its node data event brought a video name of its own
  bool stored = false;  // in the store; only the status update is owed
  ClipIdentity identity;
  std::int32_t attempts = 0;     // attempts that counted (a cut link does not)
  std::int32_t tries = 0;        // every attempt that ended, counted or not
  std::int64_t queued_at_s = 0;  // wall clock, for giving up after days
  std::int64_t pause_s = 0;      // the last pause, which the next one doubles
  std::int64_t due_ms = 0;       // monotonic; not kept across a restart
  // Attempts written as started before they ran: one that ended the daemon
  // (a hang, a crash) leaves this ahead of `tries`.
  std::int32_t attempts_started = 0;
  // Time this daemon saw the entry wait, summed across restarts from the
  // monotonic clock, so a stepped wall clock cannot age it.
  std::int64_t waited_ms = 0;
  // Its node event succeeded: later attempts continue on the same node ids.
  bool node_created = false;
  // Attempts in a row that the phone link's loss cut; not kept across a
  // restart.
  std::int32_t link_cuts = 0;
};

// The values the RTOS gave for the node, not what the pipeline's answers
// wrote into the copy since: the same request asked again.
bool SameRequest(const EventRecord& a, const EventRecord& b);

enum class QueueAdd { kAdded, kSame, kFull };

class UploadQueue {
 public:
  // Queues `run` as a new entry. An entry of the same request (SameRequest)
  // already queued, waiting or being attempted, is that request: nothing
  // changes. Another node type or other values are another incident.
  QueueAdd Add(const EventRecord& run, bool named, std::int64_t now_s) EXCLUDES(mutex_);

  // Entries kept from before a restart, in their order. Nothing is due
  // until Resume (the first successful login: the account comes again with
  // the RTOS's user info, and without a token every attempt would fail).
  void Restore(std::vector<UploadEntry> entries) EXCLUDES(mutex_);
  void Resume() EXCLUDES(mutex_);

  // A copy of the first entry, in order, due at `now_ms`. Otherwise none, and
  // `next_due_ms` (when given) says when the earliest becomes due (-1: none
  // waits). An entry attempted before also waits until `least_pause_ms`
  // after its last attempt ended, when that is later than its own due time;
  // one never attempted is due at once.
  std::optional<UploadEntry> TakeDue(std::int64_t now_ms, std::int64_t* next_due_ms,
                                     std::int64_t least_pause_ms = 0) EXCLUDES(mutex_);

  // Writes an attempt's outcome back: its counts, identity, stored flag, due
  // time, and the run's ids and targets once its node exists.
  void Reschedule(const UploadEntry& attempted) EXCLUDES(mutex_);
  // The attempt stored the clip and told the service: the entry ends.
  void Finish(const UploadEntry& attempted) EXCLUDES(mutex_);
  void Remove(UploadEntryId id) EXCLUDES(mutex_);
  // Every entry waiting for its pause is due now, its pause cut to what it
  // has waited (a link's hold, counted from the attempt's end, still holds).
  void MakeAllDue(std::int64_t now_ms) EXCLUDES(mutex_);

  std::size_t size() const EXCLUDES(mutex_);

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

  // Back to empty, for tests.
  void Reset() EXCLUDES(mutex_);

 private:
  std::vector<UploadEntry>::iterator Find(UploadEntryId id) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::vector<UploadEntry> entries_ GUARDED_BY(mutex_);
  std::set<UploadEntryId> changed_ GUARDED_BY(mutex_);
  std::vector<std::string> refused_ GUARDED_BY(mutex_);
  UploadEntryId next_id_ GUARDED_BY(mutex_) = 1;
  bool resumed_ GUARDED_BY(mutex_) = true;  // false from a Restore to its Resume
};

extern UploadQueue& gUploadQueue;

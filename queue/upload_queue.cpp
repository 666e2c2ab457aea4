#include "queue/upload_queue.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "base/never_destroyed.h"

// Shared by the event thread and the upload worker: see NeverDestroyed.
UploadQueue& gUploadQueue = NeverDestroyed<UploadQueue>();

std::int32_t UnendedAttempts(const UploadEntry& entry) {
  // Counts read from a file may be anything: never negative, never an
  // overflow.
  const std::int64_t unended =
      static_cast<std::int64_t>(entry.attempts_started) - entry.attempts_ended;
  return unended < 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(unended, INT32_MAX));
}

std::vector<UploadEntry>::iterator UploadQueue::Find(UploadEntryId id) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [id](const UploadEntry& entry) { return entry.id == id; });
}

bool SameRequest(const EventRecord& a, const EventRecord& b) {
  // The ids, attributes, statuses and targets that answers write are left
  // out: the shared event node holds the last run's, which the RTOS did not
  // send.
  const auto fields = [](const EventRecord& r) {
    return std::make_tuple(r.trip_id.view(), r.node_status.view(), r.node_seq.view(),
                           r.node_type.view(), r.video_name.view(), r.video_size.view(),
                           r.latitude.view(), r.longitude.view(), r.gyro_x.view(), r.gyro_y.view(),
                           r.gyro_z.view(), r.speed.view(), r.speed_mph.view(), r.speed_unit.view(),
                           r.direction.view(), r.altitude.view(), r.incident_time.view(),
                           r.daylight.view(), r.time_offset.view(), r.camera_id.view(),
                           r.mode.view(), r.video_name_fresh);
  };
  return fields(a) == fields(b);
}

// The entry's attempt is over: the keeper may judge it again.
void UploadQueue::Landed(UploadEntryId id) {
  if (in_flight_ == id) in_flight_ = 0;
}

QueueAdd UploadQueue::Add(const EventRecord& run, bool named, std::int64_t now_s) {
  QueueAdd added;
  {
    MutexLock lock(mutex_);
    added = AddLocked(run, named, now_s);
  }
  if (added != QueueAdd::kFull) keeper_signal_.Notify();
  return added;
}

QueueAdd UploadQueue::AddLocked(const EventRecord& run, bool named, std::int64_t now_s) {
  // The targets of an earlier run expire; each attempt asks for its own.
  EventRecord values = run;
  values.targets = UploadTargets{};
  values.video_full_url.SetWhole("");
  values.map_full_url.SetWhole("");
  // The same request while it waits, runs or is held is already served: a
  // second entry would post the clip again for one incident.
  const auto same = std::find_if(entries_.begin(), entries_.end(), [&](const UploadEntry& entry) {
    return entry.named == named && SameRequest(entry.node, run);
  });
  if (same != entries_.end()) return QueueAdd::kSame;
  if (entries_.size() >= kUploadQueueBound) {
    const auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& clip) {
      return clip.named == named && SameRequest(clip.run, run);
    });
    if (held != held_.end()) return QueueAdd::kHeld;
    if (held_.size() < kUploadQueueBound) {
      held_.push_back(Held{std::move(values), named, now_s});
      return QueueAdd::kHeld;
    }
    if (refused_.size() < kUploadQueueBound) refused_.emplace_back(run.video_name.view());
    return QueueAdd::kFull;
  }
  UploadEntry entry;
  entry.id = next_id_++;
  entry.node = std::move(values);
  entry.named = named;
  entry.queued_at_s = now_s;
  changed_.insert(entry.id);
  entries_.push_back(std::move(entry));
  return QueueAdd::kAdded;
}

void UploadQueue::Restore(std::vector<UploadEntry> entries) {
  MutexLock lock(mutex_);
  for (UploadEntry& entry : entries) {
    next_id_ = std::max(next_id_, entry.id + 1);
    entry.due_ms = 0;
    entry.aged = false;
    entries_.push_back(std::move(entry));
  }
  if (!entries_.empty()) resumed_ = false;
}

void UploadQueue::Resume() {
  MutexLock lock(mutex_);
  resumed_ = true;
}

bool UploadQueue::resumed() const {
  MutexLock lock(mutex_);
  return resumed_;
}

std::optional<UploadEntry> UploadQueue::TakeDue(std::int64_t now_ms, std::int64_t* next_due_ms,
                                                std::int64_t least_pause_ms) {
  MutexLock lock(mutex_);
  std::int64_t earliest = -1;
  if (resumed_) {
    // First the entries whose attempts end, then those whose attempts did not.
    for (const bool behind : {false, true}) {
      for (const UploadEntry& entry : entries_) {
        if ((UnendedAttempts(entry) >= kUnendedBehind) != behind) continue;
        std::int64_t due = entry.due_ms;
        if (entry.attempts_ended > 0) {
          const std::int64_t ended = entry.due_ms - entry.pause_s * 1000;
          due = std::max(due, ended + least_pause_ms);
        }
        if (due <= now_ms) {
          in_flight_ = entry.id;
          return entry;
        }
        if (earliest < 0 || due < earliest) earliest = due;
      }
    }
  }
  if (next_due_ms != nullptr) *next_due_ms = earliest;
  return std::nullopt;
}

void UploadQueue::Age(std::int64_t now_ms) {
  MutexLock lock(mutex_);
  const std::int64_t passed = now_ms > aged_at_ms_ ? now_ms - aged_at_ms_ : 0;
  for (UploadEntry& entry : entries_) {
    if (entry.aged && entry.waited_ms <= INT64_MAX - passed) entry.waited_ms += passed;
    entry.aged = true;
  }
  aged_at_ms_ = now_ms;
}

void UploadQueue::Started(UploadEntryId id) {
  MutexLock lock(mutex_);
  const auto entry = Find(id);
  if (entry == entries_.end()) return;
  if (entry->attempts_started < INT32_MAX) ++entry->attempts_started;
  changed_.insert(id);
}

void UploadQueue::NoteStored(const UploadEntry& attempted) {
  MutexLock lock(mutex_);
  const auto entry = Find(attempted.id);
  if (entry == entries_.end()) return;
  entry->stored = true;
  entry->node = attempted.node;
  entry->identity = attempted.identity;
  changed_.insert(entry->id);
}

void UploadQueue::Wait(UploadEntryId id, std::int64_t due_ms) {
  MutexLock lock(mutex_);
  Landed(id);
  const auto entry = Find(id);
  if (entry == entries_.end()) return;
  entry->due_ms = due_ms;
  entry->waits_for_card = true;
}

void UploadQueue::Finish(const UploadEntry& attempted) {
  MutexLock lock(mutex_);
  Landed(attempted.id);
  const auto entry = Find(attempted.id);
  if (entry == entries_.end()) return;
  changed_.insert(entry->id);
  entries_.erase(entry);
}

void UploadQueue::Reschedule(const UploadEntry& attempted) {
  MutexLock lock(mutex_);
  Landed(attempted.id);
  const auto entry = Find(attempted.id);
  if (entry == entries_.end()) return;
  entry->stored = attempted.stored;
  entry->node_created = attempted.node_created;
  // The next attempt continues on the node the cloud made, and a status
  // update still owed goes with the targets of the run that stored the clip.
  if (attempted.stored || attempted.node_created) entry->node = attempted.node;
  entry->identity = attempted.identity;
  entry->attempts_counted = attempted.attempts_counted;
  entry->attempts_ended = attempted.attempts_ended;
  entry->link_cuts = attempted.link_cuts;
  entry->pause_s = attempted.pause_s;
  entry->due_ms = attempted.due_ms;
  entry->due_at_s = attempted.due_at_s;
  entry->last_failure = attempted.last_failure;
  entry->waits_for_card = attempted.waits_for_card;
  // `attempts_started` and `waited_ms` are the queue's own: the attempt's
  // copy holds them as they were when it was taken.
  changed_.insert(entry->id);
}

void UploadQueue::Remove(UploadEntryId id) {
  MutexLock lock(mutex_);
  Landed(id);
  const auto entry = Find(id);
  if (entry == entries_.end()) return;
  entries_.erase(entry);
  changed_.insert(id);
}

bool UploadQueue::RemoveIfIdle(UploadEntryId id) {
  MutexLock lock(mutex_);
  const auto entry = Find(id);
  if (entry == entries_.end() || in_flight_ == id) return false;
  entries_.erase(entry);
  changed_.insert(id);
  return true;
}

void UploadQueue::MakeAllDue(std::int64_t now_ms) {
  MutexLock lock(mutex_);
  for (UploadEntry& entry : entries_) {
    if (entry.due_ms <= now_ms) continue;
    const std::int64_t cut_s = (entry.due_ms - now_ms + 999) / 1000;
    entry.pause_s = std::max<std::int64_t>(0, entry.pause_s - cut_s);
    entry.due_ms = now_ms;
  }
}

void UploadQueue::CardRemoved() {
  MutexLock lock(mutex_);
  card_out_ = true;
  ++card_removals_;
}

void UploadQueue::CardIn(bool due_now) {
  MutexLock lock(mutex_);
  card_out_ = false;
  // Monotonic times are positive: 0 is due at once, whatever the clock
  // reads. Only what waited for the card: a card event says nothing of the
  // cloud a failed clip waits out.
  for (UploadEntry& entry : entries_) {
    if (due_now && entry.waits_for_card) entry.due_ms = 0;
    entry.waits_for_card = false;
  }
}

bool UploadQueue::card_out() const {
  MutexLock lock(mutex_);
  return card_out_;
}

std::uint32_t UploadQueue::card_removals() const {
  MutexLock lock(mutex_);
  return card_removals_;
}

std::size_t UploadQueue::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

bool UploadQueue::has_unkept() const {
  MutexLock lock(mutex_);
  return !changed_.empty();
}

bool UploadQueue::holds_clips() const {
  MutexLock lock(mutex_);
  return !held_.empty();
}

std::vector<UploadEntry> UploadQueue::IdleEntries() const {
  MutexLock lock(mutex_);
  std::vector<UploadEntry> idle;
  for (const UploadEntry& entry : entries_) {
    if (entry.id != in_flight_) idle.push_back(entry);
  }
  return idle;
}

std::vector<std::string> UploadQueue::AdmitHeld() {
  MutexLock lock(mutex_);
  std::vector<Held> waiting;
  waiting.swap(held_);
  std::vector<std::string> refused;
  for (const Held& clip : waiting) {
    if (AddLocked(clip.run, clip.named, clip.now_s) != QueueAdd::kHeld) continue;
    // Still no room: refused now, and not held again.
    held_.pop_back();
    refused.emplace_back(clip.run.video_name.view());
  }
  return refused;
}

std::vector<std::string> UploadQueue::TakeRefused() {
  MutexLock lock(mutex_);
  std::vector<std::string> refused;
  refused.swap(refused_);
  return refused;
}

std::vector<UploadQueue::Change> UploadQueue::TakeChanges() {
  MutexLock lock(mutex_);
  std::vector<Change> changes;
  // The set folds several changes of one id into one, and the entry is copied as it stands now.
  // The ids are cleared below, so the caller holds the only record of these changes.
  for (UploadEntryId id : changed_) {
    const auto entry = Find(id);
    changes.push_back(
        {id, entry == entries_.end() ? std::nullopt : std::optional<UploadEntry>(*entry)});
  }
  changed_.clear();
  return changes;
}

void UploadQueue::Unkept(UploadEntryId id) {
  MutexLock lock(mutex_);
  changed_.insert(id);
}

void UploadQueue::Reset() {
  MutexLock lock(mutex_);
  entries_.clear();
  changed_.clear();
  refused_.clear();
  held_.clear();
  in_flight_ = 0;
  aged_at_ms_ = 0;
  card_out_ = false;
  card_removals_ = 0;
  next_id_ = 1;
  resumed_ = true;
}

#include "queue/upload_queue.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/never_destroyed.h"

// Shared by the event thread and the upload worker: see NeverDestroyed.
UploadQueue& gUploadQueue = NeverDestroyed<UploadQueue>();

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

QueueAdd UploadQueue::Add(const EventRecord& run, bool named, std::int64_t now_s) {
  MutexLock lock(mutex_);
  // The same request while it waits or runs is already served: a second
  // entry would post the clip again for one incident.
  const auto same = std::find_if(entries_.begin(), entries_.end(), [&](const UploadEntry& entry) {
    return entry.named == named && SameRequest(entry.run, run);
  });
  if (same != entries_.end()) return QueueAdd::kSame;
  if (entries_.size() >= kUploadQueueBound) {
    if (refused_.size() < kUploadQueueBound) refused_.emplace_back(run.video_name.view());
    return QueueAdd::kFull;
  }
  UploadEntry entry;
  entry.id = next_id_++;
  entry.run = run;
  // The targets of an earlier run expire; each attempt asks for its own.
  entry.run.targets = UploadTargets{};
  entry.run.video_full_url.SetWhole("");
  entry.run.map_full_url.SetWhole("");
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
    entries_.push_back(std::move(entry));
  }
  if (!entries_.empty()) resumed_ = false;
}

void UploadQueue::Resume() {
  MutexLock lock(mutex_);
  resumed_ = true;
}

std::optional<UploadEntry> UploadQueue::TakeDue(std::int64_t now_ms, std::int64_t* next_due_ms,
                                                std::int64_t least_pause_ms) {
  MutexLock lock(mutex_);
  std::int64_t earliest = -1;
  if (resumed_) {
    for (const UploadEntry& entry : entries_) {
      std::int64_t due = entry.due_ms;
      if (entry.tries > 0) {
        const std::int64_t ended = entry.due_ms - entry.pause_s * 1000;
        due = std::max(due, ended + least_pause_ms);
      }
      if (due <= now_ms) return entry;
      if (earliest < 0 || due < earliest) earliest = due;
    }
  }
  if (next_due_ms != nullptr) *next_due_ms = earliest;
  return std::nullopt;
}

void UploadQueue::Finish(const UploadEntry& attempted) {
  MutexLock lock(mutex_);
  const auto entry = Find(attempted.id);
  if (entry == entries_.end()) return;
  changed_.insert(entry->id);
  entries_.erase(entry);
}

void UploadQueue::Reschedule(const UploadEntry& attempted) {
  MutexLock lock(mutex_);
  const auto entry = Find(attempted.id);
  if (entry == entries_.end()) return;
  entry->stored = attempted.stored;
  entry->node_created = attempted.node_created;
  // The next attempt continues on the node the cloud made, and a status
  // update still owed goes with the targets of the run that stored the clip.
  if (attempted.stored || attempted.node_created) entry->run = attempted.run;
  entry->identity = attempted.identity;
  entry->attempts = attempted.attempts;
  entry->tries = attempted.tries;
  entry->link_cuts = attempted.link_cuts;
  entry->pause_s = attempted.pause_s;
  entry->due_ms = attempted.due_ms;
  changed_.insert(entry->id);
}

void UploadQueue::Remove(UploadEntryId id) {
  MutexLock lock(mutex_);
  const auto entry = Find(id);
  if (entry == entries_.end()) return;
  entries_.erase(entry);
  changed_.insert(id);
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

std::size_t UploadQueue::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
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
  for (UploadEntryId id : changed_) {
    const auto entry = Find(id);
    changes.push_back(
        {id, entry == entries_.end() ? std::nullopt : std::optional<UploadEntry>(*entry)});
  }
  changed_.clear();
  return changes;
}

void UploadQueue::Reset() {
  MutexLock lock(mutex_);
  entries_.clear();
  changed_.clear();
  refused_.clear();
  next_id_ = 1;
  resumed_ = true;
}

#include "queue/upload_queue.h"

#include <algorithm>
#include <utility>

#include "base/never_destroyed.h"

// Shared by the event thread and the upload worker: see NeverDestroyed.
UploadQueue& gUploadQueue = NeverDestroyed<UploadQueue>();

std::vector<UploadEntry>::iterator UploadQueue::Find(UploadEntryId id) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [id](const UploadEntry& entry) { return entry.id == id; });
}

QueueAdd UploadQueue::Add(const EventRecord& run, bool named, std::int64_t now_s) {
  MutexLock lock(mutex_);
  // The targets of an earlier run expire; each attempt asks for its own.
  EventRecord values = run;
  values.targets = UploadTargets{};
  values.video_full_url.SetWhole("");
  values.map_full_url.SetWhole("");
  const auto same = std::find_if(entries_.begin(), entries_.end(), [&](const UploadEntry& entry) {
    return entry.run.video_name.view() == run.video_name.view();
  });
  if (same != entries_.end() && named) {
    // A stored clip keeps the ids and targets its status update needs.
    if (!same->stored) same->run = values;
    same->named = true;
    ++same->renewals;
    changed_.insert(same->id);
    return QueueAdd::kRenewed;
  }
  if (entries_.size() >= kUploadQueueBound) {
    if (refused_.size() < kUploadQueueBound) refused_.emplace_back(run.video_name.view());
    return QueueAdd::kFull;
  }
  UploadEntry entry;
  entry.id = next_id_++;
  entry.run = std::move(values);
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

std::optional<UploadEntry> UploadQueue::TakeDue(std::int64_t now_ms, std::int64_t* next_due_ms) {
  MutexLock lock(mutex_);
  std::int64_t earliest = -1;
  if (resumed_) {
    for (const UploadEntry& entry : entries_) {
      if (entry.due_ms <= now_ms) return entry;
      if (earliest < 0 || entry.due_ms < earliest) earliest = entry.due_ms;
    }
  }
  if (next_due_ms != nullptr) *next_due_ms = earliest;
  return std::nullopt;
}

// Asked for again: a new request of the clip with the values it came with.
void UploadQueue::Refresh(UploadEntry* entry) {
  entry->stored = false;
  entry->identity = ClipIdentity{};
  entry->attempts = 0;
  entry->tries = 0;
  entry->pause_s = 0;
  entry->due_ms = 0;
  entry->due_at_s = 0;
  entry->last_failure.clear();
}

void UploadQueue::Finish(const UploadEntry& attempted) {
  MutexLock lock(mutex_);
  const auto entry = Find(attempted.id);
  if (entry == entries_.end()) return;
  changed_.insert(entry->id);
  if (entry->renewals == attempted.renewals) {
    entries_.erase(entry);
  } else {
    Refresh(&*entry);
  }
}

void UploadQueue::Reschedule(const UploadEntry& attempted) {
  MutexLock lock(mutex_);
  const auto entry = Find(attempted.id);
  if (entry == entries_.end()) return;
  if (entry->renewals != attempted.renewals) {
    Refresh(&*entry);
    changed_.insert(entry->id);
    return;
  }
  entry->stored = attempted.stored;
  // The status update still owed goes with the ids and targets of the run
  // that stored the clip.
  if (attempted.stored) entry->run = attempted.run;
  entry->identity = attempted.identity;
  entry->attempts = attempted.attempts;
  entry->tries = attempted.tries;
  entry->pause_s = attempted.pause_s;
  entry->due_ms = attempted.due_ms;
  entry->due_at_s = attempted.due_at_s;
  entry->last_failure = attempted.last_failure;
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
  for (UploadEntry& entry : entries_) entry.due_ms = std::min(entry.due_ms, now_ms);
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

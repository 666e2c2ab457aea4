#include "workers/upload_worker.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>

#include "cloud/builders.h"
#include "core/byte_count.h"
#include "core/clock.h"
#include "core/heartbeat.h"
#include "core/log_text.h"
#include "core/phone_link.h"
#include "core/service_notify.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "core/threads.h"
#include "queue/queue_keeping.h"
#include "rtos/messages.h"
#include "rtos/notify.h"
#include "upload/media_upload.h"

namespace {

void Report(UploadWorkerState* state, MessageId id, const RequestResult& result) {
  FormatStatusReport(result, state->status_text);
  SendRtosMessage(id, state->status_text);
}

// The final frame of a clip that is not uploaded (refused or given up): the
// status frame, with "code" 0 and the reason.
void ReportClipFailed(UploadWorkerState* state, const char* reason) {
  RequestResult result;
  result.status = RESULT_FAILED;
  result.message.Set(reason);
  Report(state, MSG_TRIP_NODE_UPLOAD_STATUS, result);
}

void SetUploadStatuses(EventRecord& run, bool uploaded) {
  const char* status = uploaded ? "COMPLETED" : "FAIL";
  run.video_upload_status.Set(status);
  run.map_upload_status.Set(status);
}

struct Attempt {
  bool stored = false;  // the clip is in the store
  bool told = false;    // and the service heard of it
  const char* failed_step = "";
  int32_t http_code = 0;
  bool node_only = false;  // a clip without a name of its own: its node event is all it gets
};

Attempt Failed(const char* step, const RequestResult& result) {
  Attempt attempt;
  attempt.failed_step = step;
  attempt.http_code = result.http_code;
  return attempt;
}

// The status update and its closing line and frame, as every run ends.
void TellService(UploadWorkerState* state, EventRecord& run, bool uploaded, Attempt* attempt) {
  const Account account = gState.SnapshotAccount();
  const RequestResult result = state->steps->trip_node_upload_status(run, account);
  attempt->told = result.status == RESULT_OK;
  if (!attempt->told && attempt->failed_step[0] == '\0') {
    *attempt = Attempt{attempt->stored, false, "status update", result.http_code};
  }
  std::printf("\n======================>>> %s %s\n\n", LogText(run.video_name.c_str()).c_str(),
              uploaded && attempt->told ? "has been SUCCESSFULLY uploaded" : "has been FAILED");
  Report(state, MSG_TRIP_NODE_UPLOAD_STATUS, result);
}

void KeepChanges(UploadWorkerState* state) {
  if (state->store != nullptr) KeepQueueChanges(state->queue, state->store);
}

// The store acknowledged the clip: that is on the card before the status
// update goes out, so a start after a cut sends only the status update.
void KeepStored(UploadWorkerState* state, UploadEntry* entry) {
  entry->stored = true;
  state->queue->NoteStored(*entry);
  KeepChanges(state);
}

// One run of the pipeline on the entry's own copy of the event node. What
// the answers carry goes into the shared state and into the run, as each
// answer comes; the RTOS may send other clips' values meanwhile, which are
// theirs. Once the entry's node exists every later attempt continues on it
// from the upload init: one incident is one node however often its video
// is tried.
Attempt RunUploadPipeline(UploadWorkerState* state, UploadEntry* entry) {
  EventRecord& run = entry->node;
  const UploadSteps& steps = *state->steps;
  if (entry->stored) {
    // Only the status update was missing: the video is not sent again.
    Attempt attempt;
    attempt.stored = true;
    SetUploadStatuses(run, true);
    TellService(state, run, true, &attempt);
    return attempt;
  }
  CloudAnswer answer;
  // One account copy, taken afresh for each step: the token may change
  // between them.
  Account account;
  RequestResult result;
  if (!entry->node_created) {
    account = gState.SnapshotAccount();
    result = steps.create_trip_node_event(run, account, run.node_type.c_str(), &answer);
    gState.StoreAnswer(answer, &run);
    if (result.status != RESULT_OK) {
      Report(state, MSG_CREATE_TRIP_NODE_EVENT, result);
      return Failed("node event", result);
    }
    entry->node_created = true;
  }
  if (!entry->named) {
    // The incident is in the cloud; there is no video of its own to add.
    Attempt attempt;
    attempt.node_only = true;
    return attempt;
  }
  answer = CloudAnswer{};
  account = gState.SnapshotAccount();
  result = steps.trip_node_upload(run, account, &answer);
  gState.StoreAnswer(answer, &run);
  if (result.status != RESULT_OK) {
    Report(state, MSG_TRIP_NODE_UPLOAD, result);
    return Failed("upload init", result);
  }
  result = steps.media_upload(run, &entry->identity);
  Attempt attempt;
  attempt.stored = result.status == RESULT_OK;
  if (attempt.stored) KeepStored(state, entry);
  if (!attempt.stored) {
    Report(state, MSG_MEDIA_UPLOAD, result);
    attempt = Failed("media upload", result);
  }
  SetUploadStatuses(run, attempt.stored);
  TellService(state, run, attempt.stored, &attempt);
  return attempt;
}

void SendParkingNotification(UploadWorkerState* state) {
  state->parking_result =
      state->steps->parking_mode(gState.TakenParkingEvent(), gState.SnapshotAccount());
  Report(state, MSG_PARKING_MODE, state->parking_result);
}

// As the start read and checked it (core/settings), its lines said there.
unsigned ReadRetryPause() { return static_cast<unsigned>(ProcessSettings().retry_pause_s); }

// The line and frame of a clip given up.
void SayGivenUp(UploadWorkerState* state, const UploadEntry& entry, const char* why,
                const char* reason) {
  std::printf("upload %s: given up, %s\n", LogText(entry.node.video_name.c_str()).c_str(), why);
  ReportClipFailed(state, reason);
}

void GiveUp(UploadWorkerState* state, const UploadEntry& entry, const char* why,
            const char* reason) {
  SayGivenUp(state, entry, why, reason);
  state->queue->Remove(entry.id);
}

enum class OnCard {
  kThere,    // the attempt runs
  kEnded,    // given up
  kCardOut,  // missing while the card is out: the clip waits for it
};

// What the card says of the clip before an attempt. The first attempt that
// finds the file takes its identity; a missing file before that is left to
// the attempt, which reports it as every run does. While the RTOS says the
// card is out a missing file is no verdict on the clip.
OnCard ClipStillThere(UploadWorkerState* state, UploadEntry* entry) {
  ClipIdentity found;
  const VideoOpen opened = state->steps->find_clip(entry->node.video_name.c_str(), &found);
  if (opened == VideoOpen::kOpened) {
    // A clip the RTOS is still closing is shorter than announced: its
    // identity is taken once it holds the announced size, or the grown file
    // would look like another one at the next attempt.
    const std::optional<int64_t> announced = ParseByteCount(entry->node.video_size.c_str());
    if (!entry->identity.known) {
      if (announced && found.size < *announced) return OnCard::kThere;
      entry->identity = found;
    }
    if (found == entry->identity) return OnCard::kThere;
    GiveUp(state, *entry, "its file is another file now", "VIDEO_REPLACED");
    return OnCard::kEnded;
  }
  if (opened == VideoOpen::kUnreadable && state->queue->card_out()) return OnCard::kCardOut;
  if (!entry->identity.known && entry->attempts_counted == 0) return OnCard::kThere;
  if (opened == VideoOpen::kRefusedPath) {
    GiveUp(state, *entry, "its name or path is refused", "VIDEO_REFUSED");
  } else {
    GiveUp(state, *entry, "its file is gone from the card", "VIDEO_GONE");
  }
  return OnCard::kEnded;
}

// The pause a clip waits without counting a failure: the retry pause, at
// least a second, so that a card never back does not turn into a loop.
int64_t UncountedPauseMs(const UploadEntry& entry) {
  const int64_t pause_s = entry.pause_s > 0 ? entry.pause_s : ReadRetryPause();
  return (pause_s > 0 ? pause_s : 1) * 1000;
}

// The give-up rules that need no look at the card: true when the entry ended.
bool GivenUpBeforeTheCard(UploadWorkerState* state, const UploadEntry& entry) {
  // The time the daemon saw the clip wait, not the wall clock: a clock set
  // or stepped (GPS time arriving, a bad RTC) ages no clip. A clip in the
  // store whose status update kept failing was stored.
  if (entry.waited_ms > kGiveUpAfterSeconds * 1000) {
    if (entry.stored) {
      GiveUp(state, entry, "the cloud not told within 3 days", "STORED_NOT_REPORTED");
    } else {
      GiveUp(state, entry, "not stored within 3 days", "GAVE_UP");
    }
    return true;
  }
  if (UnendedAttempts(entry) >= kUnendedGiveUp) {
    char why[64];
    std::snprintf(why, sizeof why, "%d attempts never ended", UnendedAttempts(entry));
    GiveUp(state, entry, why, "GAVE_UP");
    return true;
  }
  return false;
}

// The pause before the next attempt of an entry whose attempt failed, and
// the counts that chose it.
int64_t NextPause(UploadEntry* entry, bool link_cut, unsigned base, uint32_t random) {
  if (link_cut) {
    // Not the clip's failure, so it does not count; but a link that keeps
    // cutting attempts must not get one per return. The floor is short
    // (a phone that roamed is back within seconds) and grows per cut in a
    // row as a counted failure's pause does.
    ++entry->link_cuts;
    const int64_t floor = std::clamp<int64_t>(base, 1, kLinkCutPauseSeconds);
    return RetryPauseAfter(entry->link_cuts, floor, random);
  }
  entry->link_cuts = 0;
  ++entry->attempts_counted;
  return RetryPauseAfter(entry->attempts_counted, base, random);
}

// Serves one due entry; the queue holds what comes of it.
void ServeEntry(UploadWorkerState* state, UploadEntry entry) {
  const std::string name = LogText(entry.node.video_name.c_str());
  const UploadClocks& clocks = *state->clocks;
  if (GivenUpBeforeTheCard(state, entry)) return;
  // A clip without a name of its own has no file to look for.
  if (entry.named && !entry.stored) {
    const OnCard on_card = ClipStillThere(state, &entry);
    if (on_card == OnCard::kEnded) return;
    if (on_card == OnCard::kCardOut) {
      // Nothing to write: the card's return makes it due at once.
      std::printf("upload %s: its card is out; waiting for it\n", name.c_str());
      state->queue->Wait(entry.id, clocks.monotonic_ms() + UncountedPauseMs(entry));
      return;
    }
  }
  // On the card before it runs: an attempt that ends the daemon shows.
  state->queue->Started(entry.id);
  KeepChanges(state);
  const int32_t ended = ++entry.attempts_ended;
  const LinkMark link_before = gPhoneLink.Mark();
  const uint32_t removals_before = state->queue->card_removals();
  const Attempt attempt = RunUploadPipeline(state, &entry);
  entry.stored = attempt.stored;
  if (attempt.node_only) {
    std::puts("upload refused: the event node data brought no video name of its own");
    ReportClipFailed(state, "NO_VIDEO_NAME");
    state->queue->Remove(entry.id);
    return;
  }
  if (attempt.stored && attempt.told) {
    std::printf("upload %s: stored after %d attempts\n", name.c_str(), ended);
    state->queue->Finish(entry);
    return;
  }
  // A run the link's loss cut short says nothing of the clip, nor does one
  // the card's removal cut (its return starts the next).
  const bool link_cut = gPhoneLink.State() == 0 || gPhoneLink.LostSince(link_before);
  const bool card_out =
      !link_cut && (state->queue->card_out() || state->queue->card_removals() != removals_before);
  const unsigned base = ReadRetryPause();
  entry.waits_for_card = card_out && state->queue->card_out();
  int64_t pause = 0;
  if (card_out) {
    // Its pause stays as it was: the next counted failure doubles that one.
    pause = entry.waits_for_card ? UncountedPauseMs(entry) / 1000 : 0;
  } else {
    pause = NextPause(&entry, link_cut, base, clocks.random());
    entry.pause_s = pause;
  }
  entry.due_ms = clocks.monotonic_ms() + pause * 1000;
  char reason[96];
  if (link_cut) {
    std::snprintf(reason, sizeof reason, "the phone link is down");
  } else if (card_out) {
    std::snprintf(reason, sizeof reason, "the card was out");
  } else {
    std::snprintf(reason, sizeof reason, "%s, status %d", attempt.failed_step, attempt.http_code);
  }
  std::printf("upload %s: attempt %d failed (%s); next in %lld s\n", name.c_str(), ended, reason,
              static_cast<long long>(pause));
  entry.last_failure = reason;
  entry.due_at_s = clocks.wall_s() + pause;
  ++state->retry_lines_owed;
  state->queue->Reschedule(entry);
}

// Why a full queue lets go of `entry` to make room (its give-up line and
// frame message), or false to keep it. A clip in the store is kept: only
// its status update is owed, and its file no longer matters. While the card
// is out a missing file says nothing.
bool LetGoForRoom(UploadWorkerState* state, const UploadEntry& entry, const char** why,
                  const char** reason) {
  if (entry.stored || !entry.named) return false;
  ClipIdentity found;
  const VideoOpen opened = state->steps->find_clip(entry.node.video_name.c_str(), &found);
  if (opened == VideoOpen::kOpened) {
    if (!entry.identity.known || found == entry.identity) return false;
    *why = "its file is another file now";
    *reason = "VIDEO_REPLACED";
  } else if (opened == VideoOpen::kRefusedPath) {
    *why = "its name or path is refused";
    *reason = "VIDEO_REFUSED";
  } else {
    if (state->queue->card_out()) return false;
    *why = "its file is gone from the card";
    *reason = "VIDEO_GONE";
  }
  return true;
}

// Clips held by a full queue: first the entries whose files are gone or
// replaced go, each with its line and frame; then the held clips are queued
// as far as there is room, and only the rest refused.
void MakeRoom(UploadWorkerState* state) {
  if (!state->queue->holds_clips()) return;
  for (const UploadEntry& entry : state->queue->IdleEntries()) {
    const char* why = nullptr;
    const char* reason = nullptr;
    // An entry the worker took meanwhile is its to judge.
    if (LetGoForRoom(state, entry, &why, &reason) && state->queue->RemoveIfIdle(entry.id)) {
      SayGivenUp(state, entry, why, reason);
    }
  }
  for (const std::string& name : state->queue->AdmitHeld()) {
    std::printf("upload %s: refused, the queue holds %zu clips\n", LogText(name.c_str()).c_str(),
                kUploadQueueBound);
    ReportClipFailed(state, "UPLOAD_QUEUE_FULL");
  }
}

void ReportRefusedClips(UploadWorkerState* state) {
  for (const std::string& name : state->queue->TakeRefused()) {
    (void)name;  // the event thread named it in its line
    ReportClipFailed(state, "UPLOAD_QUEUE_FULL");
  }
}

int64_t SystemMonotonicMs() { return MonotonicMs(); }
int64_t SystemWallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }
uint32_t SystemRandom() {
  static thread_local std::minstd_rand generator(static_cast<uint32_t>(MonotonicMs()));
  return static_cast<uint32_t>(generator());
}

}  // namespace

const UploadSteps kCloudUploadSteps = {
    CreateTripNodeEvent, TripNodeUpload, MediaUpload, TripNodeUploadStatus, ParkingMode, FindClip,
};

const UploadClocks kSystemClocks = {SystemMonotonicMs, SystemWallSeconds, SystemRandom};

unsigned RetryPauseSeconds() { return ReadRetryPause(); }

int64_t RetryPauseAfter(int32_t failures, int64_t base_s, uint32_t random) {
  if (failures <= 1) return base_s;
  // From the second on the pause doubles; a zero base doubles from 1 s, so
  // that a test's "no pause" never turns into a loop without one.
  const int64_t cap = base_s > kLongestDoubledPauseSeconds ? base_s : kLongestDoubledPauseSeconds;
  const int64_t floor = base_s > 0 ? base_s : 1;
  int64_t pause = floor;
  for (int32_t i = 1; i < failures && pause < cap; ++i) pause *= 2;
  if (pause > cap) pause = cap;
  // Full jitter above the first pause: cameras failed by one outage come
  // back spread over the whole pause, not within a tenth of it.
  const uint64_t span = static_cast<uint64_t>(pause - floor) + 1;
  return floor + static_cast<int64_t>(random % span);
}

int64_t UploadWorkerPass(UploadWorkerState* state) {
  state->queue->Age(state->clocks->monotonic_ms());
  ReportRefusedClips(state);
  KeepChanges(state);  // clips the event thread queued; writes that failed before
  // Every login resumes a queue kept from before a restart: event 13's, a
  // later one after a failed first, and the one after a 401. A token is
  // only ever there from a login that succeeded.
  if (!state->queue->resumed() &&
      gState.SnapshotAccount().auth_header.size() > sizeof kBearerPrefix - 1) {
    state->queue->Resume();
  }
  const uint32_t pending = gState.TakeCommand(SLOT_UPLOAD);
  if (pending == MSG_PARKING_MODE) SendParkingNotification(state);
  // A failed attempt armed its retry: the next pass that takes no code from
  // the slot says so, before the pause runs.
  if (pending == 0) {
    for (; state->retry_lines_owed > 0; --state->retry_lines_owed) {
      std::printf("===> Request Failure retry :%d\n", state->retry_counter);
      ++state->retry_counter;
    }
  }
  const int64_t now = state->clocks->monotonic_ms();
  // The RTOS's link report guides, it never holds the queue: a new clip
  // goes at once; a retry waits for the link, but no longer than the
  // longest pause, so a report that never comes back cannot stop the queue
  // (and its give-ups).
  const int64_t least_pause_ms = gPhoneLink.State() == 0 ? kLongestDoubledPauseSeconds * 1000 : 0;
  int64_t next_due = -1;
  if (auto entry = state->queue->TakeDue(now, &next_due, least_pause_ms)) {
    // A clip the event thread queued since this pass began is kept on the
    // card before its attempt starts, so a kill during the attempt loses it
    // no more than one that waited.
    KeepChanges(state);
    ServeEntry(state, std::move(*entry));
    KeepChanges(state);
    return 0;  // look again at once: others may be due
  }
  return next_due < 0 ? -1 : next_due - now;
}

void QueueKeeperPass(UploadWorkerState* state) {
  MakeRoom(state);
  KeepChanges(state);
}

void* QueueKeeper(void* /*arg*/) {
  static UploadWorkerState state;  // the keeper's own frames and status text
  state.store = KeptQueueStore();
  WorkSignal& wake = gUploadQueue.keeper_signal();
  // A write that failed and clips held by a full queue are looked at again
  // after this, if nothing comes sooner; with neither the keeper sleeps
  // until a clip comes.
  constexpr int64_t kRetryWaitMs = 10 * 1000;
  for (;;) {
    const uint64_t seen = wake.Generation();
    QueueKeeperPass(&state);
    if (state.queue->has_unkept() || state.queue->holds_clips()) {
      wake.WaitFor(seen, kRetryWaitMs);
    } else {
      wake.Wait(seen);
    }
  }
  return nullptr;
}

void* UploadWorker(void* /*arg*/) {
  static UploadWorkerState state;  // one worker thread owns it
  state.store = KeptQueueStore();
  // Queued clips go to the card while this worker's attempt runs.
  pthread_t keeper;
  if (StartThread(kQueueKeeperThread, QueueKeeper, nullptr, &keeper) == 0) {
    pthread_detach(keeper);
  } else {
    std::puts("upload queue: no keeper thread; queued clips are written between attempts");
  }
  char reported[kStatusTextSize + 32] = {};
  // Woken at once by a code, a queued clip or a report of the link; else
  // at the next due time, and with no clip due at all by nothing else.
  WorkSignal& wake = gState.Wake(SLOT_UPLOAD);
  for (;;) {
    Heartbeat(kBeatUploadWorker);
    const uint64_t seen = wake.Generation();
    const int64_t next_ms = UploadWorkerPass(&state);
    // The last cloud outcome and how many clips wait, for the service manager.
    char status[kStatusTextSize + 32];
    std::snprintf(status, sizeof status, "%s; clips queued: %zu", state.status_text,
                  state.queue->size());
    const bool idle_since_start = state.status_text[0] == '\0' && state.queue->size() == 0;
    if (!idle_since_start && std::strcmp(reported, status) != 0) {
      ServiceStatus("upload worker", status);
      std::memcpy(reported, status, sizeof reported);
    }
    if (next_ms == 0) continue;
    HeartbeatIdle(kBeatUploadWorker);
    if (next_ms < 0) {
      wake.Wait(seen);
    } else {
      wake.WaitFor(seen, next_ms);
    }
  }
  return nullptr;
}

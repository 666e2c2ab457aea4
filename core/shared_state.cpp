#include "core/shared_state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/never_destroyed.h"

SharedState& gState = NeverDestroyed<SharedState>();

std::mutex gEnvMutex;

bool ReadEnvironment(const char* name, char* value, std::size_t size) {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  const char* text = getenv(name);
  if (text == nullptr) return false;
  if (size > 0) snprintf(value, size, "%s", text);
  return true;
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

Account SharedState::StoreLoginAccount(const char* email, const char* password) {
  MutexLock lock(mutex_);
  // Copied first: the arguments may be the stored fields themselves.
  const std::string email_text = email ? email : "";
  const std::string password_text = password ? password : "";
  records_.account.user_email.Set(email_text);
  records_.account.user_password.Set(password_text);
  return records_.account;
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
    StoreUploadTargets(*targets, records_.event_node);
    if (run != nullptr) StoreUploadTargets(*targets, *run);
  }
}

void SharedState::SetUploadStatuses(const char* status) {
  MutexLock lock(mutex_);
  records_.event_node.video_upload_status.Set(status);
  records_.event_node.map_upload_status.Set(status);
}

void SharedState::SetEventNodeAttributes(const char* (*attributes_for)(const char* node_type)) {
  MutexLock lock(mutex_);
  records_.event_node.attributes.Set(attributes_for(records_.event_node.node_type.c_str()));
}

void SharedState::SetEventNodeFullUrls(void (*join)(BoundedText<kFullUrlCapacity>& full_url,
                                                    std::string_view base, std::string_view key)) {
  MutexLock lock(mutex_);
  EventRecord& event = records_.event_node;
  join(event.video_full_url, event.targets.video_url.view(), event.targets.video_key.view());
  join(event.map_full_url, event.targets.map_url.view(), event.targets.map_key.view());
}

void SharedState::Reset() {
  {
    MutexLock lock(mutex_);
    records_ = Records{};
  }
  signals_ = Signals{};
}

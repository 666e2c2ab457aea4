#include "core/shared_state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

NodeRecord gTripNode;
NodeRecord gEventNode;

TextField<64> gUserEmail;
TextField<64> gUserPassword;
TextField<64> gAuthBaseUrl;
TextField<64> gApiBaseUrl;
AuthHeader gAuthHeader;
TextField<20> gDeviceSerial;

Mutex gStateMutex;

std::atomic<uint32_t> gMessageCommand{0};
std::atomic<uint32_t> gUploadCommand{0};

std::atomic<int32_t> gConnectionState{0};
std::atomic<int32_t> gUploadPercent{0};
std::atomic<int32_t> gNodeCounter{0};

RequestResult gParkingResult;

std::mutex gEnvMutex;

bool ReadEnvironment(const char* name, char* value, std::size_t size) {
  std::lock_guard<std::mutex> lock(gEnvMutex);
  const char* text = getenv(name);
  if (text == nullptr) return false;
  if (size > 0) snprintf(value, size, "%s", text);
  return true;
}

namespace {

AccountSnapshot CopyAccountLocked() REQUIRES(gStateMutex) {
  AccountSnapshot account;
  account.user_email.Set(gUserEmail);
  account.user_password.Set(gUserPassword);
  account.auth_base.Set(gAuthBaseUrl);
  account.api_base.Set(gApiBaseUrl);
  account.auth_header.Set(gAuthHeader);
  account.serial.Set(gDeviceSerial);
  return account;
}

}  // namespace

AccountSnapshot SnapshotAccount() {
  MutexLock lock(gStateMutex);
  return CopyAccountLocked();
}

NodeRecord SnapshotTripNode() {
  MutexLock lock(gStateMutex);
  return gTripNode;
}

NodeRecord SnapshotEventNode() {
  MutexLock lock(gStateMutex);
  return gEventNode;
}

TextField<16> EventNodeType() {
  MutexLock lock(gStateMutex);
  TextField<16> node_type;
  node_type.Set(gEventNode.node_type);
  return node_type;
}

AccountSnapshot StoreLoginAccount(const char* email, const char* password) {
  MutexLock lock(gStateMutex);
  // Copied first: the arguments may be the stored fields themselves.
  const std::string email_text = email ? email : "";
  const std::string password_text = password ? password : "";
  gUserEmail.Set(email_text);
  gUserPassword.Set(password_text);
  return CopyAccountLocked();
}

namespace {

void StoreUploadTargets(const CloudAnswer& answer, NodeRecord& record) {
  record.request_id.SetWhole(answer.request_id);
  record.incident_report_id.SetWhole(answer.incident_report_id);
  record.map_url.SetWhole(answer.map_url);
  record.map_key.SetWhole(answer.map_key);
  record.video_url.SetWhole(answer.video_url);
  record.video_key.SetWhole(answer.video_key);
  record.bucket.SetWhole(answer.bucket);
  record.amz_algorithm.SetWhole(answer.amz_algorithm);
  record.amz_credential.SetWhole(answer.amz_credential);
  record.amz_date.SetWhole(answer.amz_date);
  record.policy.SetWhole(answer.policy);
  record.amz_signature.SetWhole(answer.amz_signature);
  record.extra_form_fields = answer.extra_form_fields;
}

}  // namespace

// The trip id is needed by both flows, the trip nodes and the event nodes.
// The run that sent a node event or an upload init gets its id and targets
// as well: its later steps use their own copy, whatever the RTOS has sent
// into gEventNode meanwhile.
void StoreAnswer(const CloudAnswer& answer, NodeRecord* run) {
  MutexLock lock(gStateMutex);
  switch (answer.carries) {
    case ANSWER_NOTHING:
      return;
    case ANSWER_TOKEN:
      gAuthHeader.Format("%s%s", kBearerPrefix, answer.token.c_str());
      return;
    case ANSWER_TRIP_ID:
      gTripNode.trip_id.SetWhole(answer.id);
      gEventNode.trip_id.SetWhole(answer.id);
      return;
    case ANSWER_TRIP_NODE_ID:
      gTripNode.trip_node_id.SetWhole(answer.id);
      return;
    case ANSWER_EVENT_NODE_ID:
      gEventNode.event_node_id.SetWhole(answer.id);
      if (run != nullptr) run->event_node_id.SetWhole(answer.id);
      return;
    case ANSWER_UPLOAD_TARGETS:
      StoreUploadTargets(answer, gEventNode);
      if (run != nullptr) StoreUploadTargets(answer, *run);
      return;
  }
}

void SetUploadStatuses(const char* status) {
  MutexLock lock(gStateMutex);
  gEventNode.video_upload_status.Set(status);
  gEventNode.map_upload_status.Set(status);
}

void SetEventNodeAttributes(const char* (*attributes_for)(const char* node_type)) {
  MutexLock lock(gStateMutex);
  gEventNode.attributes.Set(attributes_for(gEventNode.node_type.c_str()));
}

void SetEventNodeFullUrls(void (*join)(TextField<kFullUrlWidth>& full_url, const char* base,
                                       const char* key)) {
  MutexLock lock(gStateMutex);
  join(gEventNode.video_full_url, gEventNode.video_url.c_str(), gEventNode.video_key.c_str());
  join(gEventNode.map_full_url, gEventNode.map_url.c_str(), gEventNode.map_key.c_str());
}

void ResetSharedState() {
  MutexLock lock(gStateMutex);
  gTripNode = NodeRecord{};
  gEventNode = NodeRecord{};
  gUserEmail.Clear();
  gUserPassword.Clear();
  gAuthBaseUrl.Clear();
  gApiBaseUrl.Clear();
  gAuthHeader.Clear();
  gDeviceSerial.Clear();
  gNodeCounter.store(0);
}

pthread_t gThreads[3];
const char* const gThreadLabels[3] = {"node id", "event id", "message"};

void ResetNodeCounter() { gNodeCounter.store(0); }

int32_t NextNodeNumber() { return gNodeCounter.fetch_add(1) + 1; }

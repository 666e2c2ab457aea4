#include "interpret.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "json_exchange.h"
#include "log_text.h"

namespace {

// The text of the member at the end of `path` (any JSON type gives its JSON
// text), or the empty text when a step is missing, not an object, or null:
// an absent value then stores as empty instead of keeping a stale one.
const char* TextAt(json_object* root, std::initializer_list<const char*> path) {
  json_object* node = root;
  for (const char* member : path) {
    json_object* next = nullptr;
    if (node == nullptr || !json_object_object_get_ex(node, member, &next)) return "";
    node = next;
  }
  const char* text = node ? json_object_get_string(node) : nullptr;
  return text ? text : "";
}

// The node event of a mayday goes to a different service endpoint, which
// states its verdict under "status" instead of "code". The endpoint was
// chosen by the node kind the request went out with: an event node that the
// RTOS sends while the request is on its way must not change how its answer
// is read.
const char* VerdictMember(uint16_t kind, const char* node_kind) {
  if (kind == REQ_USER_LOGIN) return "status";
  if (kind != REQ_CREATE_TRIP_NODE_EVENT) return "code";
  if (node_kind != nullptr) return std::strcmp(node_kind, "MayDay") == 0 ? "status" : "code";
  TextField<16> node_type;
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    node_type.Set(gEventNode.node_type);
  }
  return node_type == "MayDay" ? "status" : "code";
}

// Only a JSON string that is exactly "SUCCESS" counts; the length check keeps
// a string with an embedded NUL after the word from passing.
bool IsSuccess(json_object* answer, const char* member) {
  json_object* verdict = nullptr;
  if (answer == nullptr || !json_object_object_get_ex(answer, member, &verdict)) return false;
  if (json_object_get_type(verdict) != json_type_string) return false;
  static constexpr char kSuccess[] = "SUCCESS";
  return json_object_get_string_len(verdict) == static_cast<int>(sizeof kSuccess - 1) &&
         std::memcmp(json_object_get_string(verdict), kSuccess, sizeof kSuccess - 1) == 0;
}

void Refuse(const char* body, RequestResult* result) {
  std::printf("%s\n", LogText(body).c_str());
  result->message.Set(body);  // the RTOS gets the first 127 bytes of the body
  result->status = RESULT_REFUSED;
}

void StoreLogin(json_object* answer, RequestResult* result) {
  const char* token = TextAt(answer, {"data", "jwtToken"});
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    gAuthHeader.Format("Authorization: Bearer %s", token);
  }
  result->message.Set("AWS_USER_LOGIN");
}

// The trip id is needed by both flows: the trip nodes and the event nodes.
void StoreTripInit(json_object* answer, RequestResult* result) {
  const char* trip_id = TextAt(answer, {"data", "trip_init_id"});
  std::lock_guard<std::mutex> lock(gStateMutex);
  gTripNode.trip_id.Set(trip_id);
  gEventNode.trip_id.Set(trip_id);
  result->message.Set(gTripNode.trip_id);
}

void StoreTripNode(json_object* answer, RequestResult* result) {
  const char* node_id = TextAt(answer, {"data", "nodeId"});
  std::lock_guard<std::mutex> lock(gStateMutex);
  gTripNode.trip_node_id.Set(node_id);
  result->message.Set(gTripNode.trip_node_id);
}

void StoreNodeEvent(json_object* answer, RequestResult* result) {
  const char* node_id = TextAt(answer, {"data", "nodeId"});
  std::lock_guard<std::mutex> lock(gStateMutex);
  gEventNode.event_node_id.Set(node_id);
  result->message.Set(gEventNode.event_node_id);
}

// The presigned targets. Of the map link only the URL and key are kept: the
// form fields of the one upload the daemon makes are the video link's.
struct UploadTargets {
  const char* request_id;
  const char* incident_report_id;
  const char* map_url;
  const char* map_key;
  const char* video_url;
  const char* video_key;
  const char* bucket;
  const char* amz_algorithm;
  const char* amz_credential;
  const char* amz_date;
  const char* policy;
  const char* amz_signature;
};

UploadTargets ReadUploadTargets(json_object* answer) {
  json_object* data = nullptr;
  json_object* links = nullptr;
  if (answer != nullptr) json_object_object_get_ex(answer, "data", &data);
  if (data != nullptr) json_object_object_get_ex(data, "preSignUrl", &links);
  return UploadTargets{
      TextAt(data, {"requestID"}),
      TextAt(data, {"incidentReportID"}),
      TextAt(links, {"mapLink", "url"}),
      TextAt(links, {"mapLink", "fields", "key"}),
      TextAt(links, {"videoLink", "url"}),
      TextAt(links, {"videoLink", "fields", "key"}),
      TextAt(links, {"videoLink", "fields", "bucket"}),
      TextAt(links, {"videoLink", "fields", "X-Amz-Algorithm"}),
      TextAt(links, {"videoLink", "fields", "X-Amz-Credential"}),
      TextAt(links, {"videoLink", "fields", "X-Amz-Date"}),
      TextAt(links, {"videoLink", "fields", "Policy"}),
      TextAt(links, {"videoLink", "fields", "X-Amz-Signature"}),
  };
}

void StoreUploadInit(json_object* answer, RequestResult* result) {
  const UploadTargets targets = ReadUploadTargets(answer);
  std::lock_guard<std::mutex> lock(gStateMutex);
  gEventNode.request_id.Set(targets.request_id);
  gEventNode.incident_report_id.Set(targets.incident_report_id);
  gEventNode.map_url.Set(targets.map_url);
  gEventNode.map_key.Set(targets.map_key);
  gEventNode.video_url.Set(targets.video_url);
  gEventNode.video_key.Set(targets.video_key);
  gEventNode.bucket.Set(targets.bucket);
  gEventNode.amz_algorithm.Set(targets.amz_algorithm);
  gEventNode.amz_credential.Set(targets.amz_credential);
  gEventNode.amz_date.Set(targets.amz_date);
  gEventNode.policy.Set(targets.policy);
  gEventNode.amz_signature.Set(targets.amz_signature);
  result->message.Set(gEventNode.incident_report_id);
}

void StoreUploadStatus(json_object* answer, RequestResult* result) {
  result->message.Set(TextAt(answer, {"data", "requestID"}));
}

// The parking endpoint nests its text under "message", not under "data".
void StoreParkingMode(json_object* answer, RequestResult* result) {
  const char* text = TextAt(answer, {"message", "data"});
  std::printf("===> AWS_PARKING_MODE_EVENT: %s\n", LogText(text).c_str());
  result->message.Set(text);
}

using StoreStep = void (*)(json_object*, RequestResult*);

// Null for a kind without interpretation.
StoreStep StoreStepOf(uint16_t kind) {
  switch (kind) {
    case REQ_USER_LOGIN:
      return StoreLogin;
    case REQ_TRIP_INIT:
      return StoreTripInit;
    case REQ_CREATE_TRIP_NODE:
      return StoreTripNode;
    case REQ_CREATE_TRIP_NODE_EVENT:
      return StoreNodeEvent;
    case REQ_TRIP_NODE_UPLOAD:
      return StoreUploadInit;
    case REQ_UPLOAD_STATUS:
      return StoreUploadStatus;
    case REQ_PARKING_MODE:
      return StoreParkingMode;
    default:
      return nullptr;
  }
}

}  // namespace

void InterpretResponse(uint16_t kind, json_object* answer, const char* body, RequestResult* result,
                       const char* node_kind) {
  StoreStep store = StoreStepOf(kind);
  if (store == nullptr) return;
  const bool success = IsSuccess(answer, VerdictMember(kind, node_kind));
  // The status update echoes the service's message whatever its verdict; a
  // refusal's body then completes this line, and a success ends it here, so
  // that no half line is left for the other worker's log to finish.
  flockfile(stdout);
  if (kind == REQ_UPLOAD_STATUS) {
    std::printf("===> msg:%s", LogText(TextAt(answer, {"message"})).c_str());
    if (success) std::putchar('\n');
  }
  if (!success) Refuse(body ? body : "", result);
  funlockfile(stdout);
  if (success) store(answer, result);
}

#include "cloud/interpret.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "cloud/json_exchange.h"
#include "core/log_text.h"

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
const char* VerdictMember(RequestKind kind, const char* node_kind) {
  if (kind == REQ_USER_LOGIN) return "status";
  if (kind != REQ_CREATE_TRIP_NODE_EVENT) return "code";
  if (node_kind != nullptr) return std::strcmp(node_kind, "MayDay") == 0 ? "status" : "code";
  return EventNodeType() == "MayDay" ? "status" : "code";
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

// A success whose value cannot be used fails its operation: the line names
// the member and why, and the RTOS gets it as the failure's message. The
// first such value of an answer is the one reported.
__attribute__((format(printf, 2, 3))) void RefuseValue(RequestResult* result, const char* fmt,
                                                       ...) {
  char line[decltype(RequestResult::message)::kWidth];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  std::printf("%s\n", line);
  if (result->status != RESULT_OK) return;
  result->message.Set(line);
  result->status = RESULT_REFUSED;
}

// Ids, upload targets and form values go back to the service or the store
// verbatim, and a cut one would name another object or path. A value that
// does not fit its record field `Field` is not stored: its field is left
// empty (StoreAnswer stores it whole or not at all), so no stale value is
// used either, and the operation fails.
template <typename Field>
void TakeWhole(std::string& out, const char* text, const char* member, RequestResult* result) {
  out = text;
  if (out.size() <= Field::kCapacity) return;
  RefuseValue(result, "refused %s: %zu bytes, room for %zu", member, out.size(), Field::kCapacity);
}

// The token goes out in a header line of every later request. One that is
// missing or empty would replace a good token with nothing; a byte outside
// printable ASCII has no place in a header line, and a line end would start
// header lines of the answer's choosing.
bool UsableToken(json_object* answer, RequestResult* result) {
  json_object* data = nullptr;
  json_object* token = nullptr;
  if (answer == nullptr || !json_object_object_get_ex(answer, "data", &data) || data == nullptr ||
      !json_object_object_get_ex(data, "jwtToken", &token) || token == nullptr) {
    RefuseValue(result, "refused data.jwtToken: missing");
    return false;
  }
  if (!json_object_is_type(token, json_type_string)) {
    RefuseValue(result, "refused data.jwtToken: not a JSON string");
    return false;
  }
  const std::string_view text(json_object_get_string(token),
                              static_cast<std::size_t>(json_object_get_string_len(token)));
  if (text.empty()) {
    RefuseValue(result, "refused data.jwtToken: empty");
    return false;
  }
  if (text.size() > kTokenCapacity) {
    RefuseValue(result, "refused data.jwtToken: %zu bytes, room for %zu", text.size(),
                kTokenCapacity);
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte > 0x7e) {
      RefuseValue(result, "refused data.jwtToken: byte 0x%02x at %zu is no printable ASCII", byte,
                  i);
      return false;
    }
  }
  return true;
}

// A refused token leaves the previous header in place.
void ReadLogin(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  if (!UsableToken(answer, result)) return;
  carried->carries = ANSWER_TOKEN;
  carried->token = TextAt(answer, {"data", "jwtToken"});
  result->message.Set("AWS_USER_LOGIN");
}

// The trip id is needed by both flows: the trip nodes and the event nodes
// (the two fields have the same width: refused once).
void ReadTripInit(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  carried->carries = ANSWER_TRIP_ID;
  TakeWhole<decltype(NodeRecord::trip_id)>(carried->id, TextAt(answer, {"data", "trip_init_id"}),
                                           "data.trip_init_id", result);
  if (result->status == RESULT_OK) result->message.Set(carried->id);
}

void ReadTripNode(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  carried->carries = ANSWER_TRIP_NODE_ID;
  TakeWhole<decltype(NodeRecord::trip_node_id)>(carried->id, TextAt(answer, {"data", "nodeId"}),
                                                "data.nodeId", result);
  if (result->status == RESULT_OK) result->message.Set(carried->id);
}

// The run that sent the request gets the id as well (see StoreAnswer).
void ReadNodeEvent(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  carried->carries = ANSWER_EVENT_NODE_ID;
  TakeWhole<decltype(NodeRecord::event_node_id)>(carried->id, TextAt(answer, {"data", "nodeId"}),
                                                 "data.nodeId", result);
  if (result->status == RESULT_OK) result->message.Set(carried->id);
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
  json_object* video_fields;  // the video link's "fields" object, or null
};

json_object* FieldsObject(json_object* links) {
  json_object* video = nullptr;
  json_object* fields = nullptr;
  if (links != nullptr) json_object_object_get_ex(links, "videoLink", &video);
  if (video != nullptr) json_object_object_get_ex(video, "fields", &fields);
  return fields;
}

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
      FieldsObject(links),
  };
}

// The seven fields with a place of their own in the record and the form.
bool IsFixedFormField(const char* name) {
  static constexpr const char* kFixed[] = {
      "key",        "bucket", "X-Amz-Algorithm", "X-Amz-Credential",
      "X-Amz-Date", "Policy", "X-Amz-Signature"};
  for (const char* fixed : kFixed) {
    if (std::strcmp(name, fixed) == 0) return true;
  }
  return false;
}

// Every other string member of the video link's fields, in the answer's
// order. The store checks each against the signed policy, so a field that
// cannot be kept whole (too many, too long, a NUL inside) fails the upload
// init here instead of sending a form the store must refuse.
bool ReadExtraFormFields(json_object* fields, ExtraFormFields* extra, RequestResult* result) {
  extra->count = 0;
  if (fields == nullptr || json_object_get_type(fields) != json_type_object) return true;
  TextField<320> reason;  // room for a whole name of the widest kept length
  bool whole = true;
  json_object_object_foreach(fields, name, value) {
    if (!whole) break;
    if (value == nullptr || json_object_get_type(value) != json_type_string) continue;
    if (IsFixedFormField(name)) continue;
    const std::size_t name_length = std::strlen(name);
    const std::size_t value_length = static_cast<std::size_t>(json_object_get_string_len(value));
    const char* text = json_object_get_string(value);
    if (extra->count == ExtraFormFields::kMaxFields) {
      reason.Format("form field \"%s\" is field %zu beyond the fixed ones, at most %zu", name,
                    extra->count + 1, ExtraFormFields::kMaxFields);
      whole = false;
    } else if (name_length > decltype(ExtraFormField::name)::kCapacity) {
      reason.Format("form field name \"%.40s...\" is %zu bytes, at most %zu", name, name_length,
                    decltype(ExtraFormField::name)::kCapacity);
      whole = false;
    } else if (value_length > decltype(ExtraFormField::value)::kCapacity ||
               std::strlen(text) != value_length) {
      reason.Format("form field \"%s\" is %zu bytes, at most %zu without NUL", name, value_length,
                    decltype(ExtraFormField::value)::kCapacity);
      whole = false;
    } else {
      ExtraFormField& field = extra->fields[extra->count++];
      field.name.Set(name);
      field.value.Set(std::string_view(text, value_length));
    }
  }
  if (!whole) {
    std::printf("===> upload init refused: %s\n", LogText(reason.c_str()).c_str());
    result->message.Set(reason);
    result->status = RESULT_REFUSED;
  }
  return whole;
}

// The targets go into gEventNode, and into the run that asked for them: the
// run uploads to and reports what its own answer gave.
void ReadUploadInit(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  const UploadTargets targets = ReadUploadTargets(answer);
  if (!ReadExtraFormFields(targets.video_fields, &carried->extra_form_fields, result)) return;
  carried->carries = ANSWER_UPLOAD_TARGETS;
  TakeWhole<decltype(NodeRecord::request_id)>(carried->request_id, targets.request_id,
                                              "data.requestID", result);
  TakeWhole<decltype(NodeRecord::incident_report_id)>(
      carried->incident_report_id, targets.incident_report_id, "data.incidentReportID", result);
  TakeWhole<decltype(NodeRecord::map_url)>(carried->map_url, targets.map_url,
                                           "data.preSignUrl.mapLink.url", result);
  TakeWhole<decltype(NodeRecord::map_key)>(carried->map_key, targets.map_key,
                                           "data.preSignUrl.mapLink.fields.key", result);
  TakeWhole<decltype(NodeRecord::video_url)>(carried->video_url, targets.video_url,
                                             "data.preSignUrl.videoLink.url", result);
  TakeWhole<decltype(NodeRecord::video_key)>(carried->video_key, targets.video_key,
                                             "data.preSignUrl.videoLink.fields.key", result);
  TakeWhole<decltype(NodeRecord::bucket)>(carried->bucket, targets.bucket,
                                          "data.preSignUrl.videoLink.fields.bucket", result);
  TakeWhole<decltype(NodeRecord::amz_algorithm)>(carried->amz_algorithm, targets.amz_algorithm,
                                                 "data.preSignUrl.videoLink.fields.X-Amz-Algorithm",
                                                 result);
  TakeWhole<decltype(NodeRecord::amz_credential)>(
      carried->amz_credential, targets.amz_credential,
      "data.preSignUrl.videoLink.fields.X-Amz-Credential", result);
  TakeWhole<decltype(NodeRecord::amz_date)>(carried->amz_date, targets.amz_date,
                                            "data.preSignUrl.videoLink.fields.X-Amz-Date", result);
  TakeWhole<decltype(NodeRecord::policy)>(carried->policy, targets.policy,
                                          "data.preSignUrl.videoLink.fields.Policy", result);
  TakeWhole<decltype(NodeRecord::amz_signature)>(carried->amz_signature, targets.amz_signature,
                                                 "data.preSignUrl.videoLink.fields.X-Amz-Signature",
                                                 result);
  if (result->status == RESULT_OK) result->message.Set(carried->incident_report_id);
}

void ReadUploadStatus(json_object* answer, RequestResult* result, CloudAnswer* /*carried*/) {
  result->message.Set(TextAt(answer, {"data", "requestID"}));
}

// The parking endpoint nests its text under "message", not under "data".
void ReadParkingMode(json_object* answer, RequestResult* result, CloudAnswer* /*carried*/) {
  const char* text = TextAt(answer, {"message", "data"});
  std::printf("===> AWS_PARKING_MODE_EVENT: %s\n", LogText(text).c_str());
  result->message.Set(text);
}

using ReadStep = void (*)(json_object*, RequestResult*, CloudAnswer* carried);

// Null for a kind without interpretation (a value outside the enumeration).
ReadStep ReadStepOf(RequestKind kind) {
  switch (kind) {
    case REQ_USER_LOGIN:
      return ReadLogin;
    case REQ_TRIP_INIT:
      return ReadTripInit;
    case REQ_CREATE_TRIP_NODE:
      return ReadTripNode;
    case REQ_CREATE_TRIP_NODE_EVENT:
      return ReadNodeEvent;
    case REQ_TRIP_NODE_UPLOAD:
      return ReadUploadInit;
    case REQ_UPLOAD_STATUS:
      return ReadUploadStatus;
    case REQ_PARKING_MODE:
      return ReadParkingMode;
  }
  return nullptr;
}

}  // namespace

void InterpretResponse(RequestKind kind, json_object* answer, const char* body,
                       RequestResult* result, const char* node_kind, CloudAnswer* carried) {
  ReadStep read = ReadStepOf(kind);
  if (read == nullptr) return;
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
  if (!success) return;
  CloudAnswer unused;
  read(answer, result, carried != nullptr ? carried : &unused);
}

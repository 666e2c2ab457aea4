#pragma once
// The records the modules pass between them: a node's values from the RTOS,
// the presigned upload targets from the service, the account, an
// operation's outcome and what a cloud answer carries. Each is sized by what
// it holds: the RTOS's short texts sit inline, the targets (kilobytes at
// their widest, a few hundred bytes in practice) on the heap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bounded_text.h"
#include "core/text_field.h"

// Room for the values the cloud issues for the daemon to hand back verbatim.
// They are used whole or not at all, so each bound is set for what real
// services send, with a margin: presigned URLs and signed policies grow with
// the key, the bucket's region and the conditions signed into them.
constexpr std::size_t kTokenCapacity = 8192;        // a login token, 8 KiB
constexpr std::size_t kUploadUrlCapacity = 2048;    // a presigned upload URL
constexpr std::size_t kObjectKeyCapacity = 1024;    // an object key, as long as S3 allows
constexpr std::size_t kPolicyCapacity = 4096;       // the signed upload policy, base64
constexpr std::size_t kSigningValueCapacity = 256;  // algorithm, credential, date, signature
// "<url>/<key>" with both at their longest.
constexpr std::size_t kFullUrlCapacity = kUploadUrlCapacity + 1 + kObjectKeyCapacity;

// The presigned form's fields beyond the seven every form has (a session
// token, a content type, a success status...), in the order the service
// gave them. The store judges the form by its signed policy, so each one is
// sent whole or the upload is not attempted.
struct FormField {
  BoundedText<127> name;
  BoundedText<4095> value;
};

class FormFields {
 public:
  static constexpr std::size_t kMaxFields = 16;

  // False, and nothing added, when the list is full or either text breaks
  // its bound; the reader checks first, so that it can say which.
  bool Add(std::string_view name, std::string_view value) {
    if (fields_.size() == kMaxFields) return false;
    FormField field;
    if (!field.name.SetWhole(name) || !field.value.SetWhole(value)) return false;
    fields_.push_back(std::move(field));
    return true;
  }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const FormField& operator[](std::size_t i) const { return fields_[i]; }
  std::vector<FormField>::const_iterator begin() const { return fields_.begin(); }
  std::vector<FormField>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<FormField> fields_;
};

// One node's values: its cloud ids, the sensor and time values from the
// RTOS and the upload's outcome. The trip record is one of these.
struct NodeRecord {
  TextField<64> trip_id;
  TextField<64> trip_node_id;
  TextField<16> node_status;
  TextField<64> event_node_id;
  TextField<8> node_seq;
  TextField<64> incident_report_id;
  TextField<16> node_type;
  TextField<32> attributes;
  TextField<64> video_name;
  TextField<16> video_size;
  TextField<16> latitude;
  TextField<16> longitude;
  TextField<16> gyro_x;
  TextField<16> gyro_y;
  TextField<16> gyro_z;
  TextField<8> speed;
  TextField<8> speed_mph;
  TextField<8> speed_unit;
  TextField<8> direction;
  TextField<16> altitude;
  TextField<32> incident_time;
  TextField<8> daylight;
  TextField<8> time_offset;
  TextField<16> video_upload_status;
  TextField<16> map_upload_status;
  TextField<10> camera_id;
  TextField<128> mode;
  // The last node data event brought a video name of its own (not a
  // placeholder, which keeps the previous clip's name).
  bool video_name_fresh = false;
};

// What an upload init issues, as the service gave it. Of the map link only
// the URL and key are kept: the form fields of the one upload the daemon
// makes are the video link's. core/upload_target_table.h lists where each
// comes from in the answer and which form part carries it.
struct UploadTargets {
  BoundedText<63> request_id;
  BoundedText<63> incident_report_id;
  BoundedText<kUploadUrlCapacity> map_url;
  BoundedText<kObjectKeyCapacity> map_key;
  BoundedText<kUploadUrlCapacity> video_url;
  BoundedText<kObjectKeyCapacity> video_key;
  BoundedText<63> bucket;
  BoundedText<kSigningValueCapacity> amz_algorithm;
  BoundedText<kSigningValueCapacity> amz_credential;
  BoundedText<kSigningValueCapacity> amz_date;
  BoundedText<kPolicyCapacity> policy;
  BoundedText<kSigningValueCapacity> amz_signature;
  // Posted after the seven fixed fields, before the file.
  FormFields extra_form_fields;
};

// The event node, and an upload run's own copy of it: its values, the
// targets its upload init issued, and the objects' addresses joined from
// them for the status update.
struct EventRecord : NodeRecord {
  UploadTargets targets;
  BoundedText<kFullUrlCapacity> video_full_url;
  BoundedText<kFullUrlCapacity> map_full_url;
};

// "Authorization: Bearer <token>", empty before login. On the heap, sized by
// the token it holds: 8 KiB of room inline made every copy of the account a
// frame of its own that size.
constexpr char kBearerPrefix[] = "Authorization: Bearer ";
using AuthHeader = BoundedText<sizeof kBearerPrefix - 1 + kTokenCapacity>;

// The account, copied whole so that one request never mixes halves of two
// values.
struct Account {
  TextField<64> user_email;
  TextField<64> user_password;
  TextField<64> auth_base;
  TextField<64> api_base;
  AuthHeader auth_header;
  TextField<20> serial;
};

// Outcome classes of a cloud operation; callers decide on `status` alone.
enum ResultStatus : int32_t {
  RESULT_BAD_ARGUMENTS = -1,
  RESULT_OK = 0,
  RESULT_FAILED = 1,
  RESULT_REFUSED = 2,
};

struct RequestResult {
  int32_t http_code = 0;  // 0 when no answer was received
  ResultStatus status = RESULT_OK;
  TextField<128> message;
  // The transfer's own outcome, libcurl's CURLcode (0 when the transfer
  // completed): a timeout or a refused connection is told apart from the
  // service's refusal by this, not by the status.
  int32_t curl_code = 0;
};

// What a 200 answer carried for the shared state, read and judged by the
// answer's interpretation and stored by SharedState::StoreAnswer; each
// request kind carries its own alternative and nothing else. An id judged
// unusable is carried empty: storing it then empties its field, so that no
// stale value is used. A refused upload init carries nothing.
struct LoginToken {
  std::string token;
};
struct TripIdAnswer {  // trip init: the trip id of both records
  std::string id;
};
struct TripNodeIdAnswer {  // trip node: the node id of the trip record
  std::string id;
};
struct EventNodeIdAnswer {  // node event: the event node's id
  std::string id;
};
using CloudAnswer = std::variant<std::monostate, LoginToken, TripIdAnswer, TripNodeIdAnswer,
                                 EventNodeIdAnswer, UploadTargets>;

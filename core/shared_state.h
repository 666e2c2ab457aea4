#pragma once
// Process-wide state shared by the event thread and the two command workers.
// Everything here lives for the whole process and starts out zero.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/text_field.h"
#include "core/thread_safety.h"

// Room for the values the cloud issues for the daemon to hand back verbatim.
// They are used whole or not at all, so each width is set for what real
// services send, with a margin: presigned URLs and signed policies grow with
// the key, the bucket's region and the conditions signed into them. Each
// width is the text's room plus its NUL.
constexpr std::size_t kTokenCapacity = 8192;         // a login token, 8 KiB
constexpr std::size_t kUploadUrlWidth = 2048 + 1;    // a presigned upload URL
constexpr std::size_t kObjectKeyWidth = 1024 + 1;    // an object key, as long as S3 allows
constexpr std::size_t kPolicyWidth = 4096 + 1;       // the signed upload policy, base64
constexpr std::size_t kSigningValueWidth = 256 + 1;  // algorithm, credential, date, signature
// "<url>/<key>" with both at their longest.
constexpr std::size_t kFullUrlWidth = (kUploadUrlWidth - 1) + 1 + (kObjectKeyWidth - 1) + 1;

// The presigned form's fields beyond the seven every form has (a session
// token, a content type, a success status...), in the order the service
// gave them. The store judges the form by its signed policy, so each one is
// sent whole or the upload is not attempted.
struct ExtraFormField {
  TextField<128> name;
  TextField<4096> value;
};

struct ExtraFormFields {
  static constexpr std::size_t kMaxFields = 16;
  std::size_t count = 0;
  ExtraFormField fields[kMaxFields];
};

// One trip node: its cloud ids, sensor and time values from the RTOS, the
// presigned upload targets from the service, and the upload's outcome.
struct NodeRecord {
  TextField<64> trip_id;
  TextField<64> trip_node_id;
  TextField<16> node_status;
  TextField<64> event_node_id;
  TextField<8> node_seq;
  TextField<64> incident_report_id;
  TextField<16> node_type;
  TextField<32> attributes;
  TextField<kUploadUrlWidth> map_url;
  TextField<kObjectKeyWidth> map_key;
  TextField<kUploadUrlWidth> video_url;
  TextField<kObjectKeyWidth> video_key;
  TextField<64> bucket;
  TextField<kSigningValueWidth> amz_algorithm;
  TextField<kSigningValueWidth> amz_credential;
  TextField<kSigningValueWidth> amz_date;
  TextField<kPolicyWidth> policy;
  TextField<kSigningValueWidth> amz_signature;
  TextField<64> request_id;
  TextField<kFullUrlWidth> video_full_url;
  TextField<kFullUrlWidth> map_full_url;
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
  // Posted after the seven fixed fields above, before the file.
  ExtraFormFields extra_form_fields;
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
};

// Guards the records and the account fields below. The event callback writes
// them while the workers read them; holders copy short texts and never keep
// the lock across a network transfer. Only this module takes it: everyone
// else goes through the operations further down. The event thread takes
// stdout's lock (flockfile) before this one: no other thread may print while
// it holds this lock, or the two locks could be taken in both orders.
extern Mutex gStateMutex;

// The trip flow of the message worker; the event-node and upload flow of the
// upload worker.
extern NodeRecord gTripNode GUARDED_BY(gStateMutex);
extern NodeRecord gEventNode GUARDED_BY(gStateMutex);

extern TextField<64> gUserEmail GUARDED_BY(gStateMutex);
extern TextField<64> gUserPassword GUARDED_BY(gStateMutex);
extern TextField<64> gAuthBaseUrl GUARDED_BY(gStateMutex);
extern TextField<64> gApiBaseUrl GUARDED_BY(gStateMutex);
// "Authorization: Bearer <token>", empty before login. The prefix's NUL
// counts for the field's.
constexpr char kBearerPrefix[] = "Authorization: Bearer ";
using AuthHeader = TextField<sizeof kBearerPrefix + kTokenCapacity>;
extern AuthHeader gAuthHeader GUARDED_BY(gStateMutex);
extern TextField<20> gDeviceSerial GUARDED_BY(gStateMutex);

// The account fields, copied together so that one request never mixes
// halves of two values.
struct AccountSnapshot {
  TextField<64> user_email;
  TextField<64> user_password;
  TextField<64> auth_base;
  TextField<64> api_base;
  AuthHeader auth_header;
  TextField<20> serial;
};

AccountSnapshot SnapshotAccount() EXCLUDES(gStateMutex);
NodeRecord SnapshotTripNode() EXCLUDES(gStateMutex);
NodeRecord SnapshotEventNode() EXCLUDES(gStateMutex);
// The event node's type as it is now.
TextField<16> EventNodeType() EXCLUDES(gStateMutex);

// Stores the login's email and password and returns the account as it then
// is, as one step. The arguments are copied before they are stored, so they
// may point at any text.
AccountSnapshot StoreLoginAccount(const char* email, const char* password) EXCLUDES(gStateMutex);

// What a 200 answer carried for the shared state, read and judged by the
// answer's interpretation; stored by StoreAnswer. A value judged too wide
// is kept here whole all the same: storing it then empties its field, as
// a refused value does, so that no stale value is used.
enum AnswerCarries : uint8_t {
  ANSWER_NOTHING = 0,
  ANSWER_TOKEN,           // login: the bearer token
  ANSWER_TRIP_ID,         // trip init: the trip id of both records
  ANSWER_TRIP_NODE_ID,    // trip node: the node id of the trip record
  ANSWER_EVENT_NODE_ID,   // node event: the event node's id
  ANSWER_UPLOAD_TARGETS,  // upload init: the presigned targets
};

struct CloudAnswer {
  AnswerCarries carries = ANSWER_NOTHING;
  std::string token;
  std::string id;  // trip id, trip node id or event node id
  std::string request_id;
  std::string incident_report_id;
  std::string map_url;
  std::string map_key;
  std::string video_url;
  std::string video_key;
  std::string bucket;
  std::string amz_algorithm;
  std::string amz_credential;
  std::string amz_date;
  std::string policy;
  std::string amz_signature;
  ExtraFormFields extra_form_fields;
};

// Stores what `answer` carries into the shared records and, for the upload
// run's steps, into `run` (the run's own copy of the event node; may be null).
void StoreAnswer(const CloudAnswer& answer, NodeRecord* run) EXCLUDES(gStateMutex);

// The upload's outcome, as the status update reports it.
void SetUploadStatuses(const char* status) EXCLUDES(gStateMutex);

// The upload init's derived attributes for the event node's type.
void SetEventNodeAttributes(const char* (*attributes_for)(const char* node_type))
    EXCLUDES(gStateMutex);

// Joins the event node's full URLs from its upload targets.
void SetEventNodeFullUrls(void (*join)(TextField<kFullUrlWidth>& full_url, const char* base,
                                       const char* key)) EXCLUDES(gStateMutex);

// The RTOS's payloads edit a record or the account in place, each event as
// one step under the lock. `edit` must not print from another thread.
enum SharedNode : uint8_t { SHARED_TRIP_NODE = 0, SHARED_EVENT_NODE = 1 };

struct AccountFields {
  TextField<64>& auth_base;
  TextField<64>& api_base;
  TextField<64>& user_email;
  TextField<64>& user_password;
  TextField<20>& serial;
};

template <typename Edit>
void EditNode(SharedNode which, Edit&& edit) EXCLUDES(gStateMutex) {
  MutexLock lock(gStateMutex);
  switch (which) {
    case SHARED_TRIP_NODE:
      edit(gTripNode);
      return;
    case SHARED_EVENT_NODE:
      edit(gEventNode);
      return;
  }
}

template <typename Read>
void ReadNode(SharedNode which, Read&& read) EXCLUDES(gStateMutex) {
  MutexLock lock(gStateMutex);
  switch (which) {
    case SHARED_TRIP_NODE:
      read(static_cast<const NodeRecord&>(gTripNode));
      return;
    case SHARED_EVENT_NODE:
      read(static_cast<const NodeRecord&>(gEventNode));
      return;
  }
}

template <typename Edit>
void EditAccount(Edit&& edit) EXCLUDES(gStateMutex) {
  MutexLock lock(gStateMutex);
  edit(AccountFields{gAuthBaseUrl, gApiBaseUrl, gUserEmail, gUserPassword, gDeviceSerial});
}

// Back to the state of a freshly started daemon: empty records and account
// fields, node counter 0. For tests.
void ResetSharedState() EXCLUDES(gStateMutex);

// Mailboxes of depth one: a producer overwrites, a worker takes with one
// atomic exchange so that a code posted between read and clear is not lost.
extern std::atomic<uint32_t> gMessageCommand;
extern std::atomic<uint32_t> gUploadCommand;

inline void PostCommand(std::atomic<uint32_t>& slot, uint32_t code) { slot.store(code); }
inline uint32_t TakeCommand(std::atomic<uint32_t>& slot) { return slot.exchange(0); }

extern std::atomic<int32_t> gConnectionState;  // 0 none, 1 Bluetooth, 2 Wi-Fi
extern std::atomic<int32_t> gUploadPercent;    // last printed upload percentage
extern std::atomic<int32_t> gNodeCounter;      // running device node number

extern RequestResult gParkingResult;  // written and read by the upload worker only

// The event callback exports the GPS position while the workers read their
// settings; both go through this lock. (libcurl's own reads of its proxy
// variables do not: see PrepareGpsEnv.)
extern std::mutex gEnvMutex;
// Copies the variable's value into `value` (cut to `size`); false when unset.
bool ReadEnvironment(const char* name, char* value, std::size_t size);

extern pthread_t gThreads[3];
extern const char* const gThreadLabels[3];

void ResetNodeCounter();
// Increments the node counter and returns the new value, as one step, so that
// no two nodes get the same number.
int32_t NextNodeNumber();

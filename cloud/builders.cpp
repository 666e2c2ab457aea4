#include "cloud/builders.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/clock_check.h"
#include "cloud/interpret.h"
#include "cloud/json_exchange.h"
#include "cloud/relogin.h"
#include "cloud/request_bodies.h"
#include "cloud/request_urls.h"
#include "core/clock.h"
#include "core/heartbeat.h"
#include "core/log_text.h"
#include "core/shared_state.h"

// Every builder works on the copies it is given (core/shared_state.h's
// snapshots): the event thread can rewrite a record or an account field at
// any moment, and a copy keeps one request from mixing halves of two values.
// No lock is held across the transfer. The body and the URL are the
// builder's own, so the two workers can build and send at the same time.
// What an answer carries goes into `answer`, for the caller to store.

namespace {

JsonMethod MethodOf(RequestKind kind) {
  switch (kind) {
    case REQ_UPLOAD_STATUS:
      return JsonMethod::kPut;
    case REQ_TRIP_INIT:
    case REQ_CREATE_TRIP_NODE:
    case REQ_CREATE_TRIP_NODE_EVENT:
    case REQ_TRIP_NODE_UPLOAD:
      return JsonMethod::kCreate;
    default:
      return JsonMethod::kPost;
  }
}

// A failed transfer names a clock that is the likely cause; a login that
// failed so goes again once the clock is set (the message worker looks), and
// one that succeeds needs no such turn.
void NoteTheClock(RequestKind kind, const JsonReply& reply) {
  const int64_t wall_ms = WallClockMs();
  const ClockVerdict verdict = JudgeClock(reply, wall_ms / 1000);
  if (verdict != ClockVerdict::kNoDoubt) {
    std::printf("%s\n", WrongClockLine(verdict, wall_ms / 1000).c_str());
  }
  if (kind != REQ_USER_LOGIN) return;
  if (verdict == ClockVerdict::kNoDoubt) {
    if (reply.curl_code == CURLE_OK) ClearLoginAfterClockSet();
    return;
  }
  std::printf("UserLogin goes again once the clock is set\n");
  ArmLoginAfterClockSet(wall_ms, MonotonicMs());
  // The message worker, asleep without a bound, starts looking at the clock.
  SharedState::Wake(SLOT_MESSAGE).Notify();
}

// One exchange, then its interpretation. `node_kind`: for a node event, the
// node kind that chose its endpoint. The worker beats as each exchange
// starts, a re-login's and a resent request's included.
RequestResult Send(RequestKind kind, const RequestUrl& url, const std::string& body,
                   const char* header_line, const char* node_kind, CloudAnswer* answer) {
  HeartbeatAgain();
  const JsonMethod method = MethodOf(kind);
  const JsonReply reply = ExchangeJson(url.c_str(), body.c_str(), header_line, method);
  NoteTheClock(kind, reply);
  Interpretation read = InterpretReply(kind, reply, node_kind);
  if (answer != nullptr) *answer = std::move(read.carried);
  return read.result;
}

std::atomic<LoginReporter> gLoginReporter{nullptr};

// One login at a time: when both workers' requests are refused at once,
// the second waits for the first's login and takes its token, instead of
// logging in again and voiding it where the service keeps one token per
// account. Held across the login's exchange (at most its 30-s limit); never
// together with the state's lock.
std::mutex gReloginMutex;

// The login a 401 asks for has the request, lines and frame of event 13's
// login, and its token is stored before the refused request goes again. It
// is made only while the token is still the one the refused request carried.
bool LogInAgain(const char* refused, AuthHeader* header) {
  std::lock_guard<std::mutex> one_at_a_time(gReloginMutex);
  const AuthHeader now = gState.SnapshotAccount().auth_header;
  if (now.view() != std::string_view(refused != nullptr ? refused : "")) {
    *header = now;
    return !now.empty();
  }
  CloudAnswer answer;
  const RequestResult login = UserLogin(&answer);
  gState.StoreAnswer(answer, nullptr);
  if (LoginReporter report = gLoginReporter.load()) report(login);
  if (login.status != RESULT_OK) return false;
  *header = gState.SnapshotAccount().auth_header;
  return true;
}

// Every request but the login carries the bearer header line; one that is
// answered 401 is sent once more after a new login.
RequestResult SendWithToken(RequestKind kind, const RequestUrl& url, const std::string& body,
                            const Account& account, const char* node_kind, CloudAnswer* answer) {
  return SendWithRelogin(
      account.auth_header.c_str(),
      [&](const char* header_line) {
        return Send(kind, url, body, header_line, node_kind, answer);
      },
      LogInAgain);
}

RequestResult SendLogin(const Account& account, CloudAnswer* answer) {
  RequestUrl url;
  FormatUserLoginUrl(url, account.auth_base.c_str());
  const std::string body =
      BuildUserLoginBody(account.user_email.c_str(), account.user_password.c_str());
  return Send(REQ_USER_LOGIN, url, body, nullptr, nullptr, answer);
}

// A request whose URL cannot be formed is not sent; it fails as a request
// without an answer does.
RequestResult NotSent(const char* why) {
  RequestResult result;
  result.status = RESULT_FAILED;
  result.message.Set(why);
  return result;
}

}  // namespace

void SetLoginReporter(LoginReporter report) { gLoginReporter.store(report); }

// The account is copied here, after the entry line, so that a user-info
// event before it is not undone by a copy taken earlier.
RequestResult UserLogin(CloudAnswer* answer) {
  std::printf("==> UserLogin\n");
  return SendLogin(gState.SnapshotAccount(), answer);
}

RequestResult ParkingMode(const NodeRecord& node, const Account& account) {
  std::printf("==> ParkingMode[%s]\n", LogText(node.camera_id.c_str()).c_str());
  const std::string body = BuildParkingModeBody(node, account.serial.c_str());
  RequestUrl url;
  FormatParkingModeUrl(url, account.api_base.c_str());
  return SendWithToken(REQ_PARKING_MODE, url, body, account, nullptr, nullptr);
}

RequestResult TripInit(const NodeRecord& node, const Account& account, CloudAnswer* answer) {
  std::printf("==> TripInit\n");
  const std::string body = BuildTripInitBody(node, account.serial.c_str());
  RequestUrl url;
  FormatTripInitUrl(url, account.api_base.c_str());
  return SendWithToken(REQ_TRIP_INIT, url, body, account, nullptr, answer);
}

// The node number is taken before anything else and counts even when the
// request then fails, so that the service never sees one number twice.
RequestResult CreateTripNode(const NodeRecord& node, const Account& account, CloudAnswer* answer) {
  std::printf("==> CreateTripNode\n");
  const int32_t node_number = gState.NextNodeNumber();
  const std::string body = BuildTripNodeBody(node, account.serial.c_str(), node_number);
  RequestUrl url;
  if (!FormatTripNodeUrl(url, account.api_base.c_str(), node.trip_id.c_str())) {
    return NotSent("refused trip id");
  }
  return SendWithToken(REQ_CREATE_TRIP_NODE, url, body, account, nullptr, answer);
}

// `node_kind` only picks the endpoint; the body's "node_type" is the run's.
RequestResult CreateTripNodeEvent(const EventRecord& run, const Account& account,
                                  const char* node_kind, CloudAnswer* answer) {
  std::printf("==> CreateTripNodeEvent\n");
  const int32_t node_number = gState.NextNodeNumber();
  TextField<64> kind;   // cutting cannot turn another text into "MayDay"
  kind.Set(node_kind);  // the caller may pass a field of the run
  const std::string body = BuildTripNodeBody(run, account.serial.c_str(), node_number);
  RequestUrl url;
  if (!FormatTripNodeEventUrl(url, account.api_base.c_str(), run.trip_id.c_str(), kind.c_str())) {
    return NotSent("refused trip id");
  }
  // The answer is read by the kind that chose the endpoint.
  return SendWithToken(REQ_CREATE_TRIP_NODE_EVENT, url, body, account, kind.c_str(), answer);
}

// The derived attributes stay in the records, also when the request fails.
RequestResult TripNodeUpload(EventRecord& run, const Account& account, CloudAnswer* answer) {
  std::printf("==> TripNodeUpload\n");
  run.attributes.Set(AttributesForNodeType(run.node_type.c_str()));
  const std::string body = BuildTripNodeUploadBody(run, account.serial.c_str());
  RequestUrl url;
  FormatTripNodeUploadUrl(url, account.api_base.c_str());
  return SendWithToken(REQ_TRIP_NODE_UPLOAD, url, body, account, nullptr, answer);
}

// The full URLs are joined into the record from the upload init's targets,
// and the body is logged whole before it goes out.
RequestResult TripNodeUploadStatus(EventRecord& run, const Account& account) {
  std::printf("==> TripNodeUploadStatus\n");
  FormatFullUrl(run.video_full_url, run.targets.video_url.view(), run.targets.video_key.view());
  FormatFullUrl(run.map_full_url, run.targets.map_url.view(), run.targets.map_key.view());
  RequestUrl url;
  FormatUploadStatusUrl(url, account.api_base.c_str());
  const std::string body = BuildUploadStatusBody(run, account.serial.c_str());
  std::printf("%s\n", body.c_str());
  return SendWithToken(REQ_UPLOAD_STATUS, url, body, account, nullptr, nullptr);
}

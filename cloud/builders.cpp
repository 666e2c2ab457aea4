#include "builders.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "json_exchange.h"
#include "log_text.h"
#include "request_bodies.h"
#include "request_urls.h"

// Every builder works on copies taken under gStateMutex: the event thread can
// rewrite a record or an account field at any moment, and a copy keeps one
// request from mixing halves of two values. The lock is held for the copies
// only, never across the transfer. The body is a local JSON tree and the URL
// goes into this thread's gRequestUrl, so the two workers can build and send
// at the same time.

namespace {

struct ApiAccount {
  TextField<64> api_base;
  AuthHeader auth_header;
  TextField<20> serial;
};

// The caller holds gStateMutex.
ApiAccount CopyApiAccountLocked() {
  ApiAccount account;
  account.api_base.Set(gApiBaseUrl);
  account.auth_header.Set(gAuthHeader);
  account.serial.Set(gDeviceSerial);
  return account;
}

ApiAccount CopyApiAccount() {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return CopyApiAccountLocked();
}

struct RequestInputs {
  NodeRecord node;
  ApiAccount account;
};

// One consistent copy of a record and the account, for one request.
RequestInputs CopyInputs(const NodeRecord& record) {
  std::lock_guard<std::mutex> lock(gStateMutex);
  return {record, CopyApiAccountLocked()};
}

// Every request but the login carries the bearer header line. `run`: the
// upload run whose copy receives what the answer carries.
RequestResult SendWithToken(const std::string& body, const ApiAccount& account, uint16_t kind,
                            NodeRecord* run = nullptr) {
  return PerformJsonRequest(gRequestUrl.c_str(), body.c_str(), account.auth_header.c_str(), kind,
                            nullptr, run);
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

RequestResult UserLogin(const char* email, const char* password) {
  std::printf("==> UserLogin\n");
  gRequestUrl.Clear();
  // The worker may pass gUserEmail and gUserPassword themselves: copying to
  // locals first makes storing them back a no-op, whatever the arguments are.
  std::string email_text;
  std::string password_text;
  TextField<64> auth_base;
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    email_text = email ? email : "";
    password_text = password ? password : "";
    gUserEmail.Set(email_text);
    gUserPassword.Set(password_text);
    auth_base.Set(gAuthBaseUrl);
  }
  FormatUserLoginUrl(gRequestUrl, auth_base.c_str());
  const std::string body = BuildUserLoginBody(email_text.c_str(), password_text.c_str());
  return PerformJsonRequest(gRequestUrl.c_str(), body.c_str(), nullptr, REQ_USER_LOGIN, nullptr);
}

RequestResult ParkingMode() {
  NodeRecord node;
  ApiAccount account;
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    node = gEventNode;
    account = CopyApiAccountLocked();
  }
  std::printf("==> ParkingMode[%s]\n", LogText(node.camera_id.c_str()).c_str());
  const std::string body = BuildParkingModeBody(node, account.serial.c_str());
  FormatParkingModeUrl(gRequestUrl, account.api_base.c_str());
  return SendWithToken(body, account, REQ_PARKING_MODE);
}

RequestResult TripInit() {
  std::printf("==> TripInit\n");
  const auto [node, account] = CopyInputs(gTripNode);
  const std::string body = BuildTripInitBody(node, account.serial.c_str());
  FormatTripInitUrl(gRequestUrl, account.api_base.c_str());
  return SendWithToken(body, account, REQ_TRIP_INIT);
}

// The node number is taken before anything else and counts even when the
// request then fails, so that the service never sees one number twice.
RequestResult CreateTripNode() {
  std::printf("==> CreateTripNode\n");
  const int32_t node_number = NextNodeNumber();
  const auto [node, account] = CopyInputs(gTripNode);
  const std::string body = BuildTripNodeBody(node, account.serial.c_str(), node_number);
  if (!FormatTripNodeUrl(gRequestUrl, account.api_base.c_str(), node.trip_id.c_str())) {
    return NotSent("refused trip id");
  }
  return SendWithToken(body, account, REQ_CREATE_TRIP_NODE);
}

// `node_kind` only picks the endpoint; the body's "node_type" is the run's.
RequestResult CreateTripNodeEvent(NodeRecord& run, const char* node_kind) {
  std::printf("==> CreateTripNodeEvent\n");
  const int32_t node_number = NextNodeNumber();
  TextField<64> kind;  // cutting cannot turn another text into "MayDay"
  kind.Set(node_kind);  // the caller may pass a field of the run
  const ApiAccount account = CopyApiAccount();
  const std::string body = BuildTripNodeBody(run, account.serial.c_str(), node_number);
  if (!FormatTripNodeEventUrl(gRequestUrl, account.api_base.c_str(), run.trip_id.c_str(),
                              kind.c_str())) {
    return NotSent("refused trip id");
  }
  // The answer is read by the kind that chose the endpoint.
  return PerformJsonRequest(gRequestUrl.c_str(), body.c_str(), account.auth_header.c_str(),
                            REQ_CREATE_TRIP_NODE_EVENT, kind.c_str(), &run);
}

// The derived attributes stay in the records, also when the request fails.
RequestResult TripNodeUpload(NodeRecord& run) {
  std::printf("==> TripNodeUpload\n");
  ApiAccount account;
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    gEventNode.attributes.Set(AttributesForNodeType(gEventNode.node_type.c_str()));
    account = CopyApiAccountLocked();
  }
  run.attributes.Set(AttributesForNodeType(run.node_type.c_str()));
  const std::string body = BuildTripNodeUploadBody(run, account.serial.c_str());
  FormatTripNodeUploadUrl(gRequestUrl, account.api_base.c_str());
  return SendWithToken(body, account, REQ_TRIP_NODE_UPLOAD, &run);
}

// The full URLs are joined into the record from the upload init's targets,
// and the body is logged whole before it goes out.
RequestResult TripNodeUploadStatus(NodeRecord& run) {
  std::printf("==> TripNodeUploadStatus\n");
  ApiAccount account;
  {
    std::lock_guard<std::mutex> lock(gStateMutex);
    account = CopyApiAccountLocked();
    FormatFullUrl(gEventNode.video_full_url, gEventNode.video_url.c_str(),
                  gEventNode.video_key.c_str());
    FormatFullUrl(gEventNode.map_full_url, gEventNode.map_url.c_str(), gEventNode.map_key.c_str());
  }
  FormatFullUrl(run.video_full_url, run.video_url.c_str(), run.video_key.c_str());
  FormatFullUrl(run.map_full_url, run.map_url.c_str(), run.map_key.c_str());
  FormatUploadStatusUrl(gRequestUrl, account.api_base.c_str());
  const std::string body = BuildUploadStatusBody(run, account.serial.c_str());
  std::printf("%s\n", body.c_str());
  return SendWithToken(body, account, REQ_UPLOAD_STATUS);
}

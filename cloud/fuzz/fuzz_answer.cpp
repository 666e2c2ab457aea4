// Fuzz target: an HTTP 200 answer, from the transfer's pieces to the stores.
//
// Input: the request kind (first byte, taken mod 8, so 5 is there too), a
// flag byte (bit 0 sends the request with the node kind "MayDay", else bit
// 1 with "mayday", which must not count as one), a seed byte for the piece sizes,
// then the body. The body reaches ResponseBufferWrite in pieces of the
// seed's choosing, each in a heap block of its own size, and the joined
// buffer goes through the interpretation of a 200 reply.
//
// What must hold: the buffer joins the pieces in order and stays terminated;
// the verdict is success exactly when the kind's verdict member is the JSON
// string "SUCCESS"; a refusal carries the body (cut to 127 bytes) and, like a
// failure or a kind without interpretation, leaves the shared state as it was.
// A success whose value cannot be used whole is refused with a line naming
// the member; a refused login keeps the header, and a stored one is the
// bearer prefix and a token of printable ASCII.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_ptr.h"
#include "cloud/interpret.h"
#include "cloud/json_exchange.h"
#include "core/shared_state.h"
#include "tests/support/record_compare.h"

namespace {

void Check(bool holds, const char* what, uint16_t kind) {
  if (holds) return;
  std::fprintf(stderr, "kind %u: %s\n", kind, what);
  std::abort();
}

struct Snapshot {
  NodeRecord trip_node;
  EventRecord event_node;
  AuthHeader auth_header;
};

Snapshot TakeSnapshot() {
  return Snapshot{gState.SnapshotTripNode(), gState.SnapshotEventNode(),
                  gState.SnapshotAccount().auth_header};
}

bool StateUnchanged(const Snapshot& before) {
  const Snapshot now = TakeSnapshot();
  return SameBytes(before.trip_node, now.trip_node) &&
         SameRecord(before.event_node, now.event_node) &&
         before.auth_header == now.auth_header.view();
}

// The node kind the request went out with, as the flags ask for.
const char* NodeKind(uint8_t flags) {
  if (flags & 1) return "MayDay";
  if (flags & 2) return "mayday";
  return nullptr;
}

// Small and deterministic: the same seed gives the same pieces on replay.
struct PieceSizes {
  uint32_t state;
  std::size_t Next() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % 65;  // 0 to 64 bytes; 0 is a call with nothing
  }
};

// One piece, in a block of exactly its size, in one of the size x count
// splits a transfer may use.
void Deliver(const char* bytes, std::size_t length, uint32_t form, ResponseBuffer* buffer) {
  std::unique_ptr<char[]> piece(new char[length > 0 ? length : 1]);
  std::memcpy(piece.get(), bytes, length);
  std::size_t size = 1;
  std::size_t count = length;
  if (form % 3 == 1) {
    size = length;
    count = length > 0 ? 1 : 0;
  } else if (form % 3 == 2 && length % 2 == 0) {
    size = 2;
    count = length / 2;
  }
  const std::size_t taken = ResponseBufferWrite(piece.get(), size, count, buffer);
  Check(taken == length, "write callback did not take the whole piece", 0);
}

void CollectBody(std::string_view body, uint8_t seed, ResponseBuffer* buffer) {
  PieceSizes sizes{seed};
  std::size_t sent = 0;
  while (sent < body.size()) {
    const std::size_t length = std::min(sizes.Next(), body.size() - sent);
    Deliver(body.data() + sent, length, sizes.state >> 8, buffer);
    sent += length;
    Check(buffer->length == sent && buffer->data[sent] == '\0',
          "buffer not terminated after a piece", 0);
  }
  Check(buffer->length == body.size() && std::memcmp(buffer->data, body.data(), body.size()) == 0,
        "buffer does not hold the pieces in order", 0);
}

// The verdict member of each kind, named again here from the service's
// rules; null for a kind the exchange does not interpret.
const char* VerdictMember(uint16_t kind, uint8_t flags) {
  switch (kind) {
    case REQ_USER_LOGIN:
      return "status";
    case REQ_CREATE_TRIP_NODE_EVENT:
      return (flags & 1) ? "status" : "code";
    case REQ_TRIP_INIT:
    case REQ_CREATE_TRIP_NODE:
    case REQ_TRIP_NODE_UPLOAD:
    case REQ_UPLOAD_STATUS:
    case REQ_PARKING_MODE:
      return "code";
    default:
      return nullptr;
  }
}

bool SaysSuccess(const char* body, const char* member) {
  JsonPtr parsed(json_tokener_parse(body));
  json_object* verdict = nullptr;
  if (!parsed || !json_object_object_get_ex(parsed.get(), member, &verdict)) return false;
  return json_object_is_type(verdict, json_type_string) &&
         std::string_view(json_object_get_string(verdict),
                          static_cast<std::size_t>(json_object_get_string_len(verdict))) ==
             "SUCCESS";
}

// A success's message is the value as it was stored.
bool MessageMatchesStore(uint16_t kind, const RequestResult& result) {
  switch (kind) {
    case REQ_USER_LOGIN: {
      const AuthHeader stored = gState.SnapshotAccount().auth_header;
      const std::string_view header = stored.view();
      if (header.substr(0, 22) != "Authorization: Bearer " || header.size() == 22) return false;
      for (char c : header) {
        if (c < 0x20 || c > 0x7e) return false;
      }
      return result.message == "AWS_USER_LOGIN";
    }
    case REQ_TRIP_INIT:
      return result.message == gState.SnapshotTripNode().trip_id.view() &&
             gState.SnapshotEventNode().trip_id == gState.SnapshotTripNode().trip_id.view();
    case REQ_CREATE_TRIP_NODE:
      return result.message == gState.SnapshotTripNode().trip_node_id.view();
    case REQ_CREATE_TRIP_NODE_EVENT:
      return result.message == gState.SnapshotEventNode().event_node_id.view();
    case REQ_TRIP_NODE_UPLOAD:
      return result.message == gState.SnapshotEventNode().incident_report_id.view();
    default:
      return true;
  }
}

void CheckOutcome(uint16_t kind, uint8_t flags, const ResponseBuffer& answer,
                  const RequestResult& result, const Snapshot& before) {
  Check(result.http_code == 200, "the HTTP code changed", kind);
  const char* member = VerdictMember(kind, flags);
  if (answer.length < 2) {
    Check(result.status == RESULT_FAILED && result.message.empty(), "short body not a failure",
          kind);
  } else if (member == nullptr) {
    Check(result.status == RESULT_OK && result.message.empty(), "kind without interpretation",
          kind);
  } else if (!SaysSuccess(answer.data, member)) {
    TextField<128> body;
    body.Set(answer.data);
    Check(result.status == RESULT_REFUSED, "not refused", kind);
    Check(result.message == body.view(), "refusal message is not the body", kind);
  } else if (kind == REQ_TRIP_NODE_UPLOAD && result.status == RESULT_REFUSED &&
             result.message.view().substr(0, 10) == "form field") {
    // Targets whose further form fields the record cannot keep whole: refused
    // before anything is stored.
  } else if (result.status == RESULT_REFUSED) {
    // Only an unusable value refuses a success, and only where values are stored.
    Check(result.message.view().substr(0, 13) == "refused data.", "refusal names no member", kind);
    Check(kind != REQ_UPLOAD_STATUS && kind != REQ_PARKING_MODE,
          "refused a kind that stores nothing", kind);
    if (kind == REQ_USER_LOGIN || kind == REQ_TRIP_NODE_UPLOAD) {
      Check(StateUnchanged(before), "a refused login or upload init changed state", kind);
    }
  } else {
    Check(result.status == RESULT_OK, "success not taken", kind);
    Check(MessageMatchesStore(kind, result), "message differs from what was stored", kind);
  }
  const bool stores = member != nullptr && kind != REQ_UPLOAD_STATUS && kind != REQ_PARKING_MODE &&
                      SaysSuccess(answer.data, member);
  if (!stores) Check(StateUnchanged(before), "changed the shared state", kind);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The exchange logs every answer; the fuzzer's own report goes to stderr.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto kind = static_cast<uint16_t>(data[0] % 8);
  const uint8_t flags = data[1];
  const uint8_t seed = data[2];
  const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);

  gState.Reset();  // a fresh daemon's state, so that a finding replays alone
  const Snapshot before = TakeSnapshot();
  ResponseBuffer answer;
  ResponseBufferInit(&answer);
  CollectBody(body, seed, &answer);

  const JsonReply reply{CURLE_OK, 200, std::string(answer.data, answer.length)};
  const Interpretation read =
      InterpretReply(static_cast<RequestKind>(kind), reply, NodeKind(flags));
  gState.StoreAnswer(read.carried, nullptr);  // as the worker does next
  CheckOutcome(kind, flags, answer, read.result, before);
  ResponseBufferFree(&answer);
  return 0;
}

#include "cloud/interpret.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_ptr.h"
#include "core/log_text.h"
#include "core/upload_target_table.h"

namespace {

// The value at the dotted `path`, or null when a step is missing or is not
// an object.
json_object* NodeAt(json_object* root, std::string_view path) {
  json_object* node = root;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    char member[64];
    if (node == nullptr || step.size() >= sizeof member) return nullptr;
    std::memcpy(member, step.data(), step.size());
    member[step.size()] = '\0';
    json_object* next = nullptr;
    if (!json_object_object_get_ex(node, member, &next)) return nullptr;
    node = next;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return node;
}

// The text of the member at `path` (any JSON type gives its JSON text), or
// the empty text when a step is missing, not an object, or null: an absent
// value then stores as empty instead of keeping a stale one. A string's
// length is json-c's, so a NUL inside it stays in the text, to be refused
// where the value must be whole; the text is always NUL-terminated.
std::string_view TextAt(json_object* root, std::string_view path) {
  json_object* node = NodeAt(root, path);
  if (node == nullptr) return "";
  if (json_object_is_type(node, json_type_string)) {
    return std::string_view(json_object_get_string(node),
                            static_cast<std::size_t>(json_object_get_string_len(node)));
  }
  const char* text = json_object_get_string(node);
  return text ? text : "";
}

// The node event of a mayday goes to a different service endpoint, which
// states its verdict under "status" instead of "code". The endpoint was
// chosen by the node kind the request went out with (null: none, not a
// mayday): an event node that the RTOS sends while the request is on its
// way must not change how its answer is read.
const char* VerdictMember(RequestKind kind, const char* node_kind) {
  if (kind == REQ_USER_LOGIN) return "status";
  if (kind != REQ_CREATE_TRIP_NODE_EVENT) return "code";
  return node_kind != nullptr && std::strcmp(node_kind, "MayDay") == 0 ? "status" : "code";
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
// verbatim, and a cut one would name another object or path: one longer
// than its room, or with a NUL inside (which a C string would cut), is
// refused with a line naming the member. True when `text` is usable.
bool UsableWhole(std::string_view text, const char* member, std::size_t capacity,
                 RequestResult* result) {
  if (text.size() > capacity) {
    RefuseValue(result, "refused %s: %zu bytes, room for %zu", member, text.size(), capacity);
    return false;
  }
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    RefuseValue(result, "refused %s: NUL byte at %zu", member, nul);
    return false;
  }
  return true;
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
  const std::string_view text = TextAt(answer, "data.jwtToken");
  // Blanks alone are no token either: the header line would carry none.
  if (text.find_first_not_of(' ') == std::string_view::npos) {
    RefuseValue(result, text.empty() ? "refused data.jwtToken: empty"
                                     : "refused data.jwtToken: blanks only");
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
  *carried = LoginToken{std::string(TextAt(answer, "data.jwtToken"))};
  result->message.Set("AWS_USER_LOGIN");
}

// An id that cannot be used is carried empty, so that its field is emptied
// and no stale id is sent with the next request.
template <typename IdAnswer>
void ReadId(json_object* answer, const char* path, RequestResult* result, CloudAnswer* carried) {
  constexpr std::size_t kIdCapacity = decltype(NodeRecord::trip_id)::kCapacity;
  static_assert(kIdCapacity == decltype(NodeRecord::trip_node_id)::kCapacity &&
                    kIdCapacity == decltype(NodeRecord::event_node_id)::kCapacity,
                "the three ids share one room");
  const std::string_view text = TextAt(answer, path);
  IdAnswer id;
  if (UsableWhole(text, path, kIdCapacity, result)) id.id.assign(text.data(), text.size());
  if (result->status == RESULT_OK) result->message.Set(id.id);
  *carried = std::move(id);
}

// The trip id is needed by both flows: the trip nodes and the event nodes.
void ReadTripInit(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  ReadId<TripIdAnswer>(answer, "data.trip_init_id", result, carried);
}

void ReadTripNode(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  ReadId<TripNodeIdAnswer>(answer, "data.nodeId", result, carried);
}

// The run that sent the request gets the id as well (see StoreAnswer).
void ReadNodeEvent(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  ReadId<EventNodeIdAnswer>(answer, "data.nodeId", result, carried);
}

json_object* ObjectAt(json_object* root, std::string_view path) {
  json_object* node = NodeAt(root, path);
  return json_object_get_type(node) == json_type_object ? node : nullptr;
}

// The fields with a place of their own in the targets and the form.
bool IsFixedFormField(const char* name) {
  for (const UploadTargetMember& member : kUploadTargetMembers) {
    if (member.form_part != nullptr && std::strcmp(name, member.form_part) == 0) return true;
  }
  return false;
}

// The JSON string token that starts at `at` (its opening quote), decoded
// as far as names need it: escapes of ASCII characters and NUL become the
// byte, any other \u escape stays as written. `at` moves past the token;
// false for a token without its end.
bool ReadStringToken(std::string_view json, std::size_t* at, std::string* text) {
  text->clear();
  std::size_t i = *at + 1;
  while (i < json.size() && json[i] != '"') {
    if (json[i] != '\\') {
      text->push_back(json[i++]);
      continue;
    }
    if (i + 1 >= json.size()) return false;
    const char escaped = json[i + 1];
    static constexpr char kNamed[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
    const char* named = std::strchr(kNamed, escaped);
    if (escaped != 'u' && escaped != '\0' && named != nullptr && (named - kNamed) % 2 == 0) {
      text->push_back(named[1]);
      i += 2;
    } else if (escaped == 'u' && i + 6 <= json.size()) {
      const std::string hex(json.substr(i + 2, 4));
      char* end = nullptr;
      const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
      if (end != hex.c_str() + 4) return false;
      if (code < 0x80) {
        text->push_back(static_cast<char>(code));
      } else {
        text->append(json.substr(i, 6));
      }
      i += 6;
    } else {
      return false;
    }
  }
  if (i >= json.size()) return false;
  *at = i + 1;
  return true;
}

// The first member name of the object at `path` (dot-separated member
// names from the root) in the JSON text that holds a NUL, into `name`.
// json-c keeps a name only up to its NUL: "Content-Type\u0000x" would come
// out as "Content-Type", in place of the real one, so the text is read for
// it. False when there is none (or the text is no JSON, which the parse
// refuses on its own).
bool NameWithNulAt(std::string_view json, std::string_view path, std::string* name) {
  struct Level {
    bool object;
    bool expect_name;
    std::string name;  // the member being read: the name of what it opens
  };
  constexpr std::size_t kDeepest = 64;
  std::vector<Level> levels;
  std::string token;
  std::string where;
  for (std::size_t at = 0; at < json.size();) {
    const char c = json[at];
    if (c == '{' || c == '[') {
      if (levels.size() == kDeepest) return false;
      levels.push_back(Level{c == '{', c == '{', std::string()});
      ++at;
    } else if (c == '}' || c == ']') {
      if (levels.empty()) return false;
      levels.pop_back();
      ++at;
    } else if (c == ',') {
      if (!levels.empty() && levels.back().object) levels.back().expect_name = true;
      ++at;
    } else if (c == '"') {
      if (!ReadStringToken(json, &at, &token)) return false;
      if (levels.empty() || !levels.back().object || !levels.back().expect_name) continue;
      levels.back().expect_name = false;
      levels.back().name = token;
      if (token.find('\0') == std::string::npos) continue;
      where.clear();
      for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        if (!levels[i].object) break;
        if (i > 0) where += '.';
        where += levels[i].name;
      }
      if (where == path) {
        *name = token;
        return true;
      }
    } else {
      ++at;
    }
  }
  return false;
}

// A form field's name goes into the form as it is: one that holds a NUL
// (cut by the parse) or another control byte is refused whole, as the
// upload init's failure, before the targets are read.
bool FormFieldNamesWhole(const std::string& body, json_object* fields, RequestResult* result) {
  std::string name;
  bool clean = !NameWithNulAt(body, kFurtherFormFieldsPath, &name);
  if (clean && fields != nullptr) {
    json_object_object_foreach(fields, key, value) {
      (void)value;
      for (const char* c = key; clean && *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7f) {
          clean = false;
          name = key;
        }
      }
      if (!clean) break;
    }
  }
  if (clean) return true;
  std::string reason = "form field name \"" + LogText(name) + "\" holds a control byte";
  std::printf("===> upload init refused: %s\n", reason.c_str());
  result->message.Set(reason);
  result->status = RESULT_REFUSED;
  return false;
}

// Every other string member of the video link's fields, in the answer's
// order. The store checks each against the signed policy, so a field that
// cannot be kept whole (too many, too long, a NUL inside) fails the upload
// init here instead of sending a form the store must refuse.
bool ReadExtraFormFields(json_object* fields, FormFields* extra, RequestResult* result) {
  if (fields == nullptr) return true;
  constexpr std::size_t kNameCapacity = decltype(FormField::name)::kCapacity;
  constexpr std::size_t kValueCapacity = decltype(FormField::value)::kCapacity;
  TextField<320> reason;  // room for a whole name of the widest kept length
  bool whole = true;
  json_object_object_foreach(fields, name, value) {
    if (!whole) break;
    if (value == nullptr || json_object_get_type(value) != json_type_string) continue;
    if (IsFixedFormField(name)) continue;
    const std::size_t name_length = std::strlen(name);
    const std::string_view text(json_object_get_string(value),
                                static_cast<std::size_t>(json_object_get_string_len(value)));
    if (extra->size() == FormFields::kMaxFields) {
      reason.Format("form field \"%s\" is field %zu beyond the fixed ones, at most %zu", name,
                    extra->size() + 1, FormFields::kMaxFields);
      whole = false;
    } else if (name_length > kNameCapacity) {
      reason.Format("form field name \"%.40s...\" is %zu bytes, at most %zu", name, name_length,
                    kNameCapacity);
      whole = false;
    } else if (!BoundedText<kValueCapacity>::Fits(text)) {
      reason.Format("form field \"%s\" is %zu bytes, at most %zu without NUL", name, text.size(),
                    kValueCapacity);
      whole = false;
    } else {
      whole = extra->Add(name, text);
    }
  }
  if (!whole) {
    std::printf("===> upload init refused: %s\n", LogText(reason.c_str()).c_str());
    result->message.Set(reason);
    result->status = RESULT_REFUSED;
  }
  return whole;
}

// Whole or refused: a refused answer carries nothing, so that none of its
// values replaces those the event node and the run hold. The targets go into
// the event node and into the run that asked for them: the run uploads to and
// reports what its own answer gave.
void ReadUploadInit(json_object* answer, RequestResult* result, CloudAnswer* carried) {
  UploadTargets targets;
  if (!ReadExtraFormFields(ObjectAt(answer, kFurtherFormFieldsPath), &targets.extra_form_fields,
                           result)) {
    return;
  }
  for (const UploadTargetMember& member : kUploadTargetMembers) {
    const std::string_view text = TextAt(answer, member.path);
    if (UsableWhole(text, member.path, member.capacity, result)) member.store(targets, text);
  }
  if (result->status != RESULT_OK) return;
  result->message.Set(targets.incident_report_id.view());
  *carried = std::move(targets);
}

void ReadUploadStatus(json_object* answer, RequestResult* result, CloudAnswer* /*carried*/) {
  result->message.Set(TextAt(answer, "data.requestID").data());
}

// The parking endpoint nests its text under "message", not under "data".
void ReadParkingMode(json_object* answer, RequestResult* result, CloudAnswer* /*carried*/) {
  const char* text = TextAt(answer, "message.data").data();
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

void PrintHttpFailure(long code) {
  const int shown = static_cast<int>(code);
  switch (code) {
    case 400:
      std::printf("%d - Bad request\n", shown);
      break;
    case 401:
      std::printf("%d - Authentication failure\n", shown);
      break;
    case 404:
      std::printf("%d - Resource not found\n", shown);
      break;
    case 422:
      std::printf("%d - Unprocessable Entity\n", shown);
      break;
    case 500:
      std::printf("%d - Internal Server Error\n", shown);
      break;
    // Kept as the device has always logged it: misspelt, and without a line
    // end, so that the length line completes it.
    case 502:
      std::printf("%d - Bad getway", shown);
      break;
    case 503:
      std::printf("%d - Service Unavailable\n", shown);
      break;
    default:
      std::printf("%d - Failed\n", shown);
      break;
  }
}

}  // namespace

Interpretation InterpretResponse(RequestKind kind, const std::string& body, const char* node_kind) {
  Interpretation out;
  out.result.http_code = 200;
  ReadStep read = ReadStepOf(kind);
  if (read == nullptr) return out;
  JsonPtr parsed(json_tokener_parse(body.c_str()));
  json_object* answer = parsed.get();
  const bool success = IsSuccess(answer, VerdictMember(kind, node_kind));
  // The status update echoes the service's message whatever its verdict; a
  // refusal's body then completes this line, and a success ends it here, so
  // that no half line is left for the other worker's log to finish.
  flockfile(stdout);
  if (kind == REQ_UPLOAD_STATUS) {
    std::printf("===> msg:%s", LogText(TextAt(answer, "message").data()).c_str());
    if (success) std::putchar('\n');
  }
  if (!success) Refuse(body.c_str(), &out.result);
  funlockfile(stdout);
  if (success && kind == REQ_TRIP_NODE_UPLOAD &&
      !FormFieldNamesWhole(body, ObjectAt(answer, kFurtherFormFieldsPath), &out.result)) {
    return out;
  }
  if (success) read(answer, &out.result, &out.carried);
  return out;
}

Interpretation InterpretReply(RequestKind kind, const JsonReply& reply, const char* node_kind) {
  Interpretation out;
  out.result.curl_code = static_cast<int32_t>(reply.curl_code);
  if (reply.curl_code != CURLE_OK) {
    out.result.status =
        reply.curl_code == CURLE_BAD_FUNCTION_ARGUMENT ? RESULT_BAD_ARGUMENTS : RESULT_FAILED;
    return out;
  }
  out.result.http_code = static_cast<int32_t>(reply.http_code);
  if (reply.http_code != 200) {
    // "502 - Bad getway" and the length text share one line: keep the other
    // worker's log out of it.
    flockfile(stdout);
    PrintHttpFailure(reply.http_code);
    std::printf("len:%d, msg:%s\n", static_cast<int>(reply.body.size()),
                LogText(reply.body.c_str()).c_str());
    funlockfile(stdout);
    out.result.status = RESULT_FAILED;
    return out;
  }
  // A 200 is only the transport's verdict: the service states its own in the body.
  std::printf("Succeeded\n");
  if (reply.body.size() < 2) {
    // The transfer's own result code is always CURLE_OK (0) on this path.
    std::printf("error: %s\n", std::strerror(CURLE_OK));
    out.result.status = RESULT_FAILED;
    return out;
  }
  return InterpretResponse(kind, reply.body, node_kind);
}

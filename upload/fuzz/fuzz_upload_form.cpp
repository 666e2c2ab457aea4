// Fuzz target: an upload-init answer, from its stored targets to the form.
//
// Input: the body of an HTTP 200 answer to the upload init. It is read as the
// exchange reads it, and when the upload init succeeds the form upload is
// built from what was stored. The transfer itself is cut off at the link
// seam: curl_easy_perform, curl_mime_addpart, curl_mime_name and
// curl_mime_data are wrapped (-Wl,--wrap), so the parts the form would send
// are recorded and nothing goes on the wire.
//
// What must hold: when each of the twelve values fits its field (no longer
// than its room, no NUL inside), each is stored byte for byte; otherwise the
// answer is refused with a message naming the first such member and why,
// and nothing is stored; a refused verdict stores nothing either. After a success the upload goes
// to the stored URL whole, and the form's text parts are the seven field values as stored, in their
// order, then the further fields as stored, with the file part last. An answer whose further fields
// cannot be kept whole is refused before anything is stored.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_ptr.h"
#include "cloud/interpret.h"
#include "cloud/json_exchange.h"
#include "core/shared_state.h"
#include "core/upload_target_table.h"
#include "tests/support/record_compare.h"
#include "transport/curl_handles.h"
#include "upload/media_upload.h"

extern "C" {
CURLcode __real_curl_easy_setopt(CURL* curl, CURLoption option, ...);
CURLcode __real_curl_mime_name(curl_mimepart* part, const char* name);
CURLcode __real_curl_mime_data(curl_mimepart* part, const char* data, size_t size);
curl_mimepart* __real_curl_mime_addpart(curl_mime* mime);
}

namespace {

struct RecordedPart {
  curl_mimepart* part;
  std::string name;
  std::string data;
  bool has_data;
};

std::vector<RecordedPart> gParts;
int gPerforms = 0;
std::string gUrl;  // the last URL handed to libcurl

RecordedPart* PartOf(curl_mimepart* part) {
  for (RecordedPart& recorded : gParts) {
    if (recorded.part == part) return &recorded;
  }
  return nullptr;
}

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The text of the member at the dotted `path`: a string whole, NULs inside
// included, any other value its JSON text. Empty when a step is missing.
std::string TextAt(json_object* root, std::string_view path) {
  json_object* node = root;
  while (node != nullptr && !path.empty()) {
    const std::size_t dot = path.find('.');
    const std::string member(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    json_object* next = nullptr;
    if (!json_object_object_get_ex(node, member.c_str(), &next)) return "";
    node = next;
  }
  if (node == nullptr) return "";
  if (json_object_is_type(node, json_type_string)) {
    return std::string(json_object_get_string(node),
                       static_cast<std::size_t>(json_object_get_string_len(node)));
  }
  const char* text = json_object_get_string(node);
  return text ? text : "";
}

// The rows are the product's own table: this target checks that the
// answer's reading, the stores and the form keep to it on any input; the
// rows themselves, their paths and widths, are checked by the unit tests.
const auto& kTargets = kUploadTargetMembers;
using Target = UploadTargetMember;

bool SaysSuccess(json_object* answer) {
  json_object* verdict = nullptr;
  return answer != nullptr && json_object_object_get_ex(answer, "code", &verdict) &&
         json_object_is_type(verdict, json_type_string) &&
         std::string_view(json_object_get_string(verdict),
                          static_cast<std::size_t>(json_object_get_string_len(verdict))) ==
             "SUCCESS";
}

// Whole or refused: every value stored byte for byte, or, when one does
// not fit, nothing stored and the first such one named in the refusal.
// True when the answer was taken.
// The answer's values go into the run (the clip's own record); of them the
// shared node keeps only the incident report id, which passes to the next clip.
bool CheckStores(json_object* answer, const RequestResult& result, const EventRecord& before,
                 const EventRecord& run) {
  std::string first_refusal;
  for (const Target& target : kTargets) {
    const std::string text = TextAt(answer, target.path);
    const std::size_t nul = text.find('\0');
    std::string why;
    if (text.size() > target.capacity) {
      why = std::to_string(text.size()) + " bytes, room for " + std::to_string(target.capacity);
    } else if (nul != std::string::npos) {
      why = "NUL byte at " + std::to_string(nul);
    }
    if (!why.empty() && first_refusal.empty()) {
      first_refusal = "refused " + std::string(target.path) + ": " + why;
    }
  }
  const EventRecord shared = gState.SnapshotEventNode();
  if (!first_refusal.empty()) {
    Check(result.status == RESULT_REFUSED, "an answer with a value that does not fit was taken");
    TextField<128> expected;
    expected.Set(first_refusal);
    Check(result.message == expected.view(), "the refusal does not name the first member");
    Check(SameRecord(before, shared) && SameRecord(before, run),
          "a refused answer stored something");
    return false;
  }
  Check(result.status == RESULT_OK, "an answer whose values all fit was refused");
  for (const Target& target : kTargets) {
    Check(target.stored(run.targets) == TextAt(answer, target.path),
          "a value that fits is not stored whole");
  }
  Check(result.message == run.incident_report_id.view(), "message is not the report id");
  Check(run.incident_report_id.view() == run.targets.incident_report_id.view(),
        "the report id is not kept in the record");
  Check(shared.incident_report_id.view() == run.incident_report_id.view(),
        "the report id does not pass to the next clip");
  return true;
}

// The form as libcurl was handed it: the seven fields as stored, in order,
// the further fields as stored, then the file; the URL as stored.
void CheckForm(const EventRecord& stored) {
  Check(gPerforms == 1, "the form was sent more than once");
  Check(gUrl == stored.targets.video_url.view(), "the upload URL is not the stored one");
  std::vector<const Target*> fields;
  for (const Target& target : kTargets) {
    if (target.form_part != nullptr) fields.push_back(&target);
  }
  const FormFields& extra = stored.targets.extra_form_fields;
  Check(gParts.size() == fields.size() + extra.size() + 1,
        "the form has other parts than the stored fields and the file");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    Check(gParts[i].name == fields[i]->form_part, "a form part is out of order");
    Check(gParts[i].has_data && gParts[i].data == fields[i]->stored(stored.targets),
          "a form part's value is not the stored value");
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const RecordedPart& part = gParts[fields.size() + i];
    Check(part.name == extra[i].name.view(), "a further field is out of order");
    Check(part.has_data && part.data == extra[i].value.view(),
          "a further field's value is not the stored value");
  }
  Check(gParts.back().name == "file", "the file is not the last part");
}

std::string gVideoName;

void RemoveVideo() { std::remove(("/tmp/SD0/" + gVideoName).c_str()); }

}  // namespace

extern "C" {

curl_mimepart* __wrap_curl_mime_addpart(curl_mime* mime) {
  curl_mimepart* part = __real_curl_mime_addpart(mime);
  if (part != nullptr) gParts.push_back(RecordedPart{part, "", "", false});
  return part;
}

CURLcode __wrap_curl_mime_name(curl_mimepart* part, const char* name) {
  if (RecordedPart* recorded = PartOf(part)) recorded->name = name ? name : "";
  return __real_curl_mime_name(part, name);
}

CURLcode __wrap_curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  if (RecordedPart* recorded = PartOf(part)) {
    recorded->data = size == CURL_ZERO_TERMINATED ? std::string(data) : std::string(data, size);
    recorded->has_data = true;
  }
  return __real_curl_mime_data(part, data, size);
}

// Records the URL and hands every option on with the type its number says.
// The option comes as the int it is passed as: va_start needs a parameter
// that undergoes no promotion.
CURLcode __wrap_curl_easy_setopt(CURL* curl, int option_number, ...) {
  const auto option = static_cast<CURLoption>(option_number);
  va_list args;
  va_start(args, option_number);
  CURLcode code = CURLE_OK;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = __real_curl_easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    void* pointer = va_arg(args, void*);
    if (option == CURLOPT_URL) gUrl = pointer != nullptr ? static_cast<const char*>(pointer) : "";
    code = __real_curl_easy_setopt(curl, option, pointer);
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = __real_curl_easy_setopt(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_OFF_T + 10000) {
    code = __real_curl_easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    code = __real_curl_easy_setopt(curl, option, va_arg(args, void*));  // a blob
  }
  va_end(args);
  return code;
}

// Nothing goes on the wire; the answer is judged as one without a code.
CURLcode __wrap_curl_easy_perform(CURL* /*curl*/) {
  ++gPerforms;
  return CURLE_OK;
}

int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  // A small video on the card, for the file part; named per process, as
  // the card folder is shared.
  gVideoName = "fuzz-upload-form-" + std::to_string(getpid()) + ".mp4";
  (void)system("mkdir -p /tmp/SD0");
  FILE* video = std::fopen(("/tmp/SD0/" + gVideoName).c_str(), "wb");
  if (video == nullptr || std::fputs("a small clip", video) < 0) std::abort();
  std::fclose(video);
  std::atexit(RemoveVideo);
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  gState.Reset();
  gState.EditEventNode([](EventRecord& event) { event.video_name.Set(gVideoName); });
  const EventRecord before = gState.SnapshotEventNode();
  gParts.clear();
  gPerforms = 0;
  gUrl.clear();

  JsonPtr answer(json_tokener_parse(body.c_str()));
  EventRecord run = before;
  const Interpretation read = InterpretResponse(REQ_TRIP_NODE_UPLOAD, body);
  const RequestResult& result = read.result;
  gState.StoreAnswer(read.carried, &run);  // as the upload worker does next
  const bool further_fields_refused =
      result.status == RESULT_REFUSED && result.message.view().substr(0, 10) == "form field";
  if (!SaysSuccess(answer.get()) || further_fields_refused) {
    Check(result.status == RESULT_REFUSED, "a refused verdict was taken");
    Check(SameRecord(before, gState.SnapshotEventNode()), "a refusal stored something");
    return 0;
  }
  if (!CheckStores(answer.get(), result, before, run)) return 0;  // the pipeline stops here

  PostFile("fuzz", run);
  // An upload that stops before sending (a target it does not take) has no form to look at.
  if (gPerforms > 0) CheckForm(run);
  return 0;
}

}  // extern "C"

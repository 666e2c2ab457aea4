#pragma once
// The one list of an upload init's values: where each sits in the answer
// (the dotted path, which is also the name its refusal line gives), the
// field that keeps it, and the form part that carries it to the store. The
// answer's reading, its whole-or-refused check, the store into the records
// and the upload form all go by these rows, so a new presigned field is a
// member of UploadTargets and one row here.
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/records.h"

struct UploadTargetMember {
  const char* path;  // e.g. "data.preSignUrl.videoLink.url"
  std::size_t capacity;
  bool (*store)(UploadTargets& targets, std::string_view text);  // whole or left empty
  std::string_view (*stored)(const UploadTargets& targets);
  const char* form_part;  // null when the form does not carry it
};

template <auto Member>
constexpr UploadTargetMember TargetRow(const char* path, const char* form_part = nullptr) {
  using Text = std::remove_reference_t<decltype(std::declval<UploadTargets&>().*Member)>;
  return UploadTargetMember{
      path,
      Text::kCapacity,
      [](UploadTargets& targets, std::string_view text) {
        return (targets.*Member).SetWhole(text);
      },
      [](const UploadTargets& targets) { return (targets.*Member).view(); },
      form_part,
  };
}

// The form parts come in the rows' order, ahead of the further fields and
// the file.
inline constexpr UploadTargetMember kUploadTargetMembers[] = {
    TargetRow<&UploadTargets::request_id>("data.requestID"),
    TargetRow<&UploadTargets::incident_report_id>("data.incidentReportID"),
    TargetRow<&UploadTargets::map_url>("data.preSignUrl.mapLink.url"),
    TargetRow<&UploadTargets::map_key>("data.preSignUrl.mapLink.fields.key"),
    TargetRow<&UploadTargets::video_url>("data.preSignUrl.videoLink.url"),
    TargetRow<&UploadTargets::video_key>("data.preSignUrl.videoLink.fields.key", "key"),
    TargetRow<&UploadTargets::bucket>("data.preSignUrl.videoLink.fields.bucket", "bucket"),
    TargetRow<&UploadTargets::amz_algorithm>("data.preSignUrl.videoLink.fields.X-Amz-Algorithm",
                                             "X-Amz-Algorithm"),
    TargetRow<&UploadTargets::amz_credential>("data.preSignUrl.videoLink.fields.X-Amz-Credential",
                                              "X-Amz-Credential"),
    TargetRow<&UploadTargets::amz_date>("data.preSignUrl.videoLink.fields.X-Amz-Date",
                                        "X-Amz-Date"),
    TargetRow<&UploadTargets::policy>("data.preSignUrl.videoLink.fields.Policy", "Policy"),
    TargetRow<&UploadTargets::amz_signature>("data.preSignUrl.videoLink.fields.X-Amz-Signature",
                                             "X-Amz-Signature"),
};

// Where the further form fields are: every string member of this object
// that no row carries as a form part.
inline constexpr char kFurtherFormFieldsPath[] = "data.preSignUrl.videoLink.fields";

#pragma once
// Whether a record is exactly as it was, for tests that check that
// something changed nothing. The node values are compared byte for byte
// (a write that left the same text would still show); the heap-held
// targets and bearer header by their texts.
#include <cstring>

#include "core/records.h"
#include "core/upload_target_table.h"

inline bool SameBytes(const NodeRecord& a, const NodeRecord& b) {
  return std::memcmp(&a, &b, sizeof(NodeRecord)) == 0;
}

inline bool SameTargets(const UploadTargets& a, const UploadTargets& b) {
  for (const UploadTargetMember& member : kUploadTargetMembers) {
    if (member.stored(a) != member.stored(b)) return false;
  }
  if (a.extra_form_fields.size() != b.extra_form_fields.size()) return false;
  for (std::size_t i = 0; i < a.extra_form_fields.size(); ++i) {
    if (a.extra_form_fields[i].name.view() != b.extra_form_fields[i].name.view() ||
        a.extra_form_fields[i].value.view() != b.extra_form_fields[i].value.view()) {
      return false;
    }
  }
  return true;
}

inline bool SameRecord(const EventRecord& a, const EventRecord& b) {
  return SameBytes(a, b) && SameTargets(a.targets, b.targets) &&
         a.video_full_url.view() == b.video_full_url.view() &&
         a.map_full_url.view() == b.map_full_url.view();
}

inline bool SameAccount(const Account& a, const Account& b) {
  const auto same_bytes = [](const auto& x, const auto& y) {
    return std::memcmp(&x, &y, sizeof x) == 0;
  };
  return same_bytes(a.user_email, b.user_email) && same_bytes(a.user_password, b.user_password) &&
         same_bytes(a.auth_base, b.auth_base) && same_bytes(a.api_base, b.api_base) &&
         same_bytes(a.serial, b.serial) && a.auth_header == b.auth_header.view();
}

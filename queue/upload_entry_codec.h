#pragma once
// An upload queue entry as the durable store keeps it: the clip's values
// from the RTOS, the ids and object addresses a stored clip's status update
// still needs, and the attempts' counts and the clip's identity. No token and
// no password: the account comes again with the RTOS's user info.
//
// One JSON object, readable with any tool on the card:
//
//   {"version":1,"video_name":"...","stored":false,"attempts":2,...}
//
// Numbers are decimal integers, flags true or false, texts strings. A
// reader skips members it does not know, so a release may add some without
// a new version; "version" goes up only when an old reader would take the
// entry for something it is not. A member it knows with a value that does
// not fit its field refuses the entry; a count is clamped to its room
// instead, so that no arithmetic on it can overflow.
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/upload_queue.h"

inline constexpr std::int64_t kUploadEntryVersion = 1;

std::string EncodeUploadEntry(const UploadEntry& entry);

enum class EntryDecode {
  kWhole,
  kNewer,    // a later release's version: set aside for it
  kRefused,  // no JSON object, no version this release knows, or a value that does not fit
};

// kWhole fills `entry` but its id (the store's); otherwise `why` says why.
EntryDecode DecodeUploadEntry(std::string_view bytes, UploadEntry* entry, std::string* why);

// What a member of this name holds, for reading an entry that an earlier
// release kept in another form.
enum class EntryMember { kUnknown, kText, kFlag, kNumber };
EntryMember UploadEntryMember(std::string_view name);

#pragma once
// An upload queue entry as the durable store keeps it: the clip's values
// from the RTOS, the ids and object addresses a stored clip's status update
// still needs, and the attempts' counts and the clip's identity. No token and
// no password: the account comes again with the RTOS's user info.
//
// Each value is "<name> <length>\n<bytes>\n", so a value may hold any byte.
// Read back whole or refused, like any RTOS value: an unknown name, a text
// over its field's room or with a NUL in it, a number that is no number or
// does not fit refuses the whole entry.
#include <string>
#include <string_view>

#include "queue/upload_queue.h"

std::string EncodeUploadEntry(const UploadEntry& entry);

// False, with `why` naming the first refused value, when the bytes are not
// an entry as EncodeUploadEntry writes them. `entry->id` is left to the
// caller (it is the store's).
bool DecodeUploadEntry(std::string_view bytes, UploadEntry* entry, std::string* why);

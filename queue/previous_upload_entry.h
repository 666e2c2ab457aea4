#pragma once
// An upload queue entry as the release before the JSON entries kept it,
// turned into this release's form: "mrclip1\n", then each value as
// "<name> <length>\n<bytes>\n", numbers in decimal and flags as 0 or 1.
// Read whole or refused as that release read it (an unknown name, a value
// cut short, a text over its room, a number that is none), and then as this
// release reads its own entries.
#include <string>
#include <string_view>

// The store's PreviousPayload: the entry's payload in this release's form,
// or false with `why`.
bool CarryOverUploadEntry(std::string_view previous, std::string* payload, std::string* why);

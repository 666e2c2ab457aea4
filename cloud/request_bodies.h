#pragma once
// The JSON bodies of the seven cloud requests, built from copies of the
// shared records so that they can be formed without a lock and without a
// network. Each returns the JSON library's default serialisation, members in
// the order the service documents them.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/records.h"

// Decimal prefix of a text, as atoi reads it (leading white space, one sign,
// digits up to the first other character; none gives 0), except that a value
// beyond the 32-bit range is clamped to INT32_MIN or INT32_MAX instead of
// being undefined.
int32_t ParseLeadingInt(const char* text);

// The attribute text that an upload init reports for a node type.
const char* AttributesForNodeType(const char* node_type);

// "x y z" of the three gyro fields.
TextField<64> FormatGyroText(const NodeRecord& node);
// The JSON-like sensor text of the node requests; its altitude, latitude,
// direction and longitude stand bare, as the service reads them as numbers.
// One that is no JSON number is left out, as an empty one is, with a line.
TextField<256> FormatSensorText(const NodeRecord& node);
// True for a whole JSON number: an optional minus, digits without a leading
// zero, an optional fraction and exponent; nothing before or after.
bool IsJsonNumber(std::string_view text);
// `base` "/" `key`, the object's address that the status update reports.
void FormatFullUrl(BoundedText<kFullUrlCapacity>& full_url, std::string_view base,
                   std::string_view key);

std::string BuildUserLoginBody(const char* email, const char* password);
std::string BuildParkingModeBody(const NodeRecord& node, const char* serial);
std::string BuildTripInitBody(const NodeRecord& node, const char* serial);
// CreateTripNode and CreateTripNodeEvent send the same shape.
std::string BuildTripNodeBody(const NodeRecord& node, const char* serial, int32_t node_number);
// Sends `attributes` as it stands: the builder derives it first.
std::string BuildTripNodeUploadBody(const NodeRecord& node, const char* serial);
// Sends the full URLs as they stand: the builder joins them first.
std::string BuildUploadStatusBody(const EventRecord& node, const char* serial);

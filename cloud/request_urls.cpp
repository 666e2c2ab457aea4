#include "cloud/request_urls.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/log_text.h"

void FormatUserLoginUrl(RequestUrl& url, const char* auth_base) {
  url.Clear();
  url.Format("%s/user/login?singleToken=true", auth_base);
}

void FormatParkingModeUrl(RequestUrl& url, const char* api_base) {
  url.Clear();
  url.Format("%s/device/v2/mode/notifications", api_base);
}

void FormatTripInitUrl(RequestUrl& url, const char* api_base) {
  url.Clear();
  url.Format("%s/device/v1/camera/trip/init?deviceType=camera", api_base);
}

bool EncodePathSegment(const char* id, PathSegment* segment) {
  segment->Clear();
  if (id == nullptr) return false;
  const std::string_view text(id);
  // An empty id would drop the segment; "." and ".." would be resolved away
  // by the server, taking the rest of the path somewhere else.
  if (text.empty() || text == "." || text == "..") return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char encoded[PathSegment::kWidth] = {};
  std::size_t at = 0;
  for (unsigned char c : text) {
    // ASCII by value: the locale must not widen what passes unencoded.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (at + (unreserved ? 1 : 3) > PathSegment::kCapacity) return false;
    if (unreserved) {
      encoded[at++] = static_cast<char>(c);
    } else {
      encoded[at++] = '%';
      encoded[at++] = kHex[c >> 4];
      encoded[at++] = kHex[c & 0x0f];
    }
  }
  return segment->Set(std::string_view(encoded, at));
}

namespace {

// The trip's endpoint `tail` behind the id as one encoded segment, or an
// empty URL.
bool FormatTripUrl(RequestUrl& url, const char* api_base, const char* trip_id, const char* tail) {
  url.Clear();
  PathSegment segment;
  if (!EncodePathSegment(trip_id, &segment)) {
    std::printf("===> refused trip id \"%s\": not usable as one URL path segment\n",
                LogText(trip_id ? trip_id : "").c_str());
    return false;
  }
  if (!url.Format("%s/device/v1/camera/trip/%s%s", api_base, segment.c_str(), tail)) {
    url.Clear();
    std::printf("===> refused trip id \"%s\": the request URL would not fit\n",
                LogText(trip_id).c_str());
    return false;
  }
  return true;
}

}  // namespace

bool FormatTripNodeUrl(RequestUrl& url, const char* api_base, const char* trip_id) {
  return FormatTripUrl(url, api_base, trip_id, "/node?deviceType=camera&ut=usr");
}

// The comparison is exact and case-sensitive: the RTOS sends the word as is.
bool FormatTripNodeEventUrl(RequestUrl& url, const char* api_base, const char* trip_id,
                            const char* node_kind) {
  if (node_kind == nullptr || std::strcmp(node_kind, "MayDay") != 0) {
    return FormatTripNodeUrl(url, api_base, trip_id);
  }
  return FormatTripUrl(url, api_base, trip_id, "/mayday");
}

void FormatTripNodeUploadUrl(RequestUrl& url, const char* api_base) {
  url.Clear();
  url.Format("%s/device/v1/camera/trip/node/upload/init?deviceType=camera", api_base);
}

void FormatUploadStatusUrl(RequestUrl& url, const char* api_base) {
  url.Clear();
  url.Format("%s/device/v1/camera/trip/node/upload/status_update?deviceType=camera", api_base);
}

#include "request_urls.h"

#include <cstring>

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

void FormatTripNodeUrl(RequestUrl& url, const char* api_base, const char* trip_id) {
  url.Clear();
  url.Format("%s/device/v1/camera/trip/%s/node?deviceType=camera&ut=usr", api_base, trip_id);
}

// The comparison is exact and case-sensitive: the RTOS sends the word as is.
void FormatTripNodeEventUrl(RequestUrl& url, const char* api_base, const char* trip_id,
                            const char* node_kind) {
  if (node_kind == nullptr || std::strcmp(node_kind, "MayDay") != 0) {
    FormatTripNodeUrl(url, api_base, trip_id);
    return;
  }
  url.Clear();
  url.Format("%s/device/v1/camera/trip/%s/mayday", api_base, trip_id);
}

void FormatTripNodeUploadUrl(RequestUrl& url, const char* api_base) {
  url.Clear();
  url.Format("%s/device/v1/camera/trip/node/upload/init?deviceType=camera", api_base);
}

void FormatUploadStatusUrl(RequestUrl& url, const char* api_base) {
  url.Clear();
  url.Format("%s/device/v1/camera/trip/node/upload/status_update?deviceType=camera", api_base);
}

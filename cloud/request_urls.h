#pragma once
// The URLs of the seven cloud requests. Each function zero-fills `url` and
// formats its template into it; a base URL that is still empty (no user-info
// event yet) gives the path alone.
#include "shared_state.h"

using RequestUrl = decltype(gRequestUrl);

void FormatUserLoginUrl(RequestUrl& url, const char* auth_base);
void FormatParkingModeUrl(RequestUrl& url, const char* api_base);
void FormatTripInitUrl(RequestUrl& url, const char* api_base);
void FormatTripNodeUrl(RequestUrl& url, const char* api_base, const char* trip_id);
// A mayday has its own endpoint; every other node kind is an ordinary node.
void FormatTripNodeEventUrl(RequestUrl& url, const char* api_base, const char* trip_id,
                            const char* node_kind);
void FormatTripNodeUploadUrl(RequestUrl& url, const char* api_base);
void FormatUploadStatusUrl(RequestUrl& url, const char* api_base);

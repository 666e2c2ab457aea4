#pragma once
// The URLs of the seven cloud requests. Each function zero-fills `url` and
// formats its template into it; a base URL that is still empty (no user-info
// event yet) gives the path alone.
#include "core/records.h"

// A request URL. As wide as a presigned upload URL: a request URL that
// does not fit is refused, never sent cut.
using RequestUrl = TextField<kUploadUrlCapacity + 1>;

void FormatUserLoginUrl(RequestUrl& url, const char* auth_base);
void FormatParkingModeUrl(RequestUrl& url, const char* api_base);
void FormatTripInitUrl(RequestUrl& url, const char* api_base);
// An id from the RTOS or the service, as one path segment: the unreserved
// characters as they are, every other byte as %XX, so that "/", "?", "#",
// "%" cannot move the request elsewhere. False (and an empty segment) for an
// empty id, "." or "..", or one whose encoding does not fit.
using PathSegment = TextField<3 * decltype(NodeRecord::trip_id)::kCapacity + 1>;
bool EncodePathSegment(const char* id, PathSegment* segment);

// The URLs that carry the trip id. False, with a line saying why and an
// empty URL, when the id cannot be sent: then no request may be made.
bool FormatTripNodeUrl(RequestUrl& url, const char* api_base, const char* trip_id);
// A mayday has its own endpoint; every other node kind is an ordinary node.
bool FormatTripNodeEventUrl(RequestUrl& url, const char* api_base, const char* trip_id,
                            const char* node_kind);
void FormatTripNodeUploadUrl(RequestUrl& url, const char* api_base);
void FormatUploadStatusUrl(RequestUrl& url, const char* api_base);

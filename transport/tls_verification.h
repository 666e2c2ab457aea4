#pragma once
// Verified HTTPS for every transfer, the cloud's and the store's alike.
#include <curl/curl.h>

// Points the transfer at the trusted authorities: the PEM file named by
// QX_ENV_CA_BUNDLE when it is set, else the library's system store. Peer and
// host verification are always on, and only https URLs are accepted.
// False when the library cannot hold the transfer to https: then no transfer
// may be made.
bool ApplyTlsVerification(CURL* curl);

// Says so when a transfer ended with `code` because `url` is no https URL
// (held to https by ApplyTlsVerification); prints nothing for other codes.
void ReportRefusedScheme(CURLcode code, const char* url);

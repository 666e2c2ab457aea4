#pragma once
// libcurl's own words for a failed transfer: a wrong authority file, a
// clock before the certificate, a refused connection, a name that does not
// resolve and a timeout all end with some CURLcode, and only this text tells
// them apart in the log.
#include <curl/curl.h>

struct TransferError {
  char text[CURL_ERROR_SIZE] = {};
};

// `error` must outlive the transfer.
void ApplyErrorBuffer(CURL* curl, TransferError* error);

// For a transfer that ended with `code` other than CURLE_OK: one line
// `transfer error:<code> <text>` (libcurl's text, or the code's own name
// when libcurl wrote none), and none of the thread's cached connections is
// reused afterwards.
void ReportTransferFailure(CURLcode code, const TransferError& error);

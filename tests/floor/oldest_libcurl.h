#pragma once
// Force-included into a second compile of the sources that carry fallbacks for
// older libcurl releases: they see the oldest version the build accepts, so
// every build compiles those branches too. The headers stay this machine's,
// so this proves that each fallback compiles and uses nothing newer than the
// floor, not how the old library behaves.
#include <curl/curl.h>

#undef LIBCURL_VERSION_NUM
#define LIBCURL_VERSION_NUM MEDIARELAY_OLDEST_LIBCURL

// Newer than the floor: a fallback branch that names one fails here.
#pragma GCC poison CURLOPT_PROTOCOLS_STR CURLOPT_UPLOAD_BUFFERSIZE CURLINFO_TOTAL_TIME_T \
    CURL_LOCK_DATA_CONNECT CURLOPT_MAXAGE_CONN

#include "transport/tls_verification.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log_text.h"
#include "core/settings.h"

namespace {

// A missing file is left to the TLS library, which then fails verification
// as it always has.
bool IsRegularFileOrMissing(const char* path) {
  struct stat info = {};
  if (stat(path, &info) != 0) return true;
  return S_ISREG(info.st_mode);
}

}  // namespace

bool ApplyTlsVerification(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The account password, the bearer token and the videos travel only over
  // TLS: a base URL or a presigned target with another scheme is refused by
  // the library before anything is sent.
  // The name list replaced the bit mask in 7.85.0, which deprecates the mask;
  // both allow exactly the same.
#if LIBCURL_VERSION_NUM >= 0x075500
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK) return false;
#else
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS)) != CURLE_OK) {
    return false;
  }
#endif
  // The test bed and the device image name their own authority file; without
  // one, libcurl's built-in system store applies. An empty value names no
  // file, so it also means the system store. A path of PATH_MAX bytes or
  // more is no path the system can open, and cut it could name another
  // file: the transfer is refused. The start named each of these once; the
  // file is looked at again here, since it may change.
  const std::string& path = ProcessSettings().ca_bundle;
  const char* const bundle = path.c_str();
  if (!path.empty()) {
    if (path.size() >= PATH_MAX) {
      std::printf("CA bundle path is longer than %d bytes; transfer refused\n", PATH_MAX - 1);
      return false;
    }
    // A FIFO or a device would block the TLS library's read with no time
    // limit, holding the worker long past the transfer's own.
    if (!IsRegularFileOrMissing(bundle)) {
      std::printf("CA bundle %s is not a regular file; transfer refused\n",
                  LogText(bundle).c_str());
      return false;
    }
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);  // libcurl keeps its own copy
    // The bundle names the trusted authorities: not in addition to the
    // system's certificate directory.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  return true;
}

void ReportRefusedScheme(CURLcode code, const char* url) {
  if (code != CURLE_UNSUPPORTED_PROTOCOL) return;
  std::printf("Refused %s: only https URLs are allowed\n", LogText(url).c_str());
}

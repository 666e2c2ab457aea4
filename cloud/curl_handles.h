#pragma once
// Move-only owners for the C handles of libcurl and json-c, so that every path
// out of an operation releases what it made.
#include <curl/curl.h>
#include <json-c/json.h>

#include <memory>

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlSlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlMimePtr = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

struct JsonPutter {
  void operator()(json_object* object) const { json_object_put(object); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPutter>;

inline CurlPtr MakeCurl() { return CurlPtr(curl_easy_init(), &curl_easy_cleanup); }
inline CurlSlistPtr MakeSlist() { return CurlSlistPtr(nullptr, &curl_slist_free_all); }

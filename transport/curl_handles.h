#pragma once
// Move-only owners for the C handles of libcurl, so that every path out of
// an operation releases what it made.
#include <curl/curl.h>

#include <memory>

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlSlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using CurlMimePtr = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

inline CurlPtr MakeCurl() { return CurlPtr(curl_easy_init(), &curl_easy_cleanup); }
inline CurlSlistPtr MakeSlist() { return CurlSlistPtr(nullptr, &curl_slist_free_all); }

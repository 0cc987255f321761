#pragma once

// What every libcurl user of the studio shares: one global initialisation, owning handles, and
// the options no transfer goes without. Header-only, so each library that links libcurl uses it
// without depending on another.

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quillsong::http {

// curl_global_init once per process, before the first handle (it is not thread-safe itself).
inline void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;

// http and https only, the peer's certificate and host name always verified, and no signals
// (transfers run on worker threads). Redirects are left to the caller.
inline void set_safe_transfer_options(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace quillsong::http

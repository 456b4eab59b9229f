/*
 * Sends one POST with a fresh libcurl easy handle and reports either the HTTP status or why no
 * answer came. The request's content type goes first in the header list, then its own headers.
 * Only http and https URLs are allowed, the response body is thrown away, and cacert.pem in the
 * working directory is the CA file when it is a regular file. Any status that arrives counts as an
 * answer; the caller's ok() decides whether it was a success.
 */
#include "deliver/http_poster.h"

#include <curl/curl.h>

#include <filesystem>
#include <memory>

namespace hk::deliver {

namespace {

// Tells libcurl every byte was consumed, so the transfer goes on while the reply body is dropped.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

HttpPostResult CurlPoster::post(const HttpPost& request) {
    HttpPostResult result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        result.error = "cannot create HTTP client";
        return result;
    }
    struct curl_slist* raw = nullptr;
    raw = curl_slist_append(raw, ("Content-Type: " + request.content_type).c_str());
    for (const auto& [name, value] : request.headers)
        raw = curl_slist_append(raw, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, curl_slist_free_all);

    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without signals, the timeouts work from any thread of the process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    // The size is given explicitly, so a body holding zero bytes is sent whole rather than cut at
    // its first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    const std::string bundle = "cacert.pem";
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundle, ec))
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // The error buffer holds libcurl's detailed text when it wrote one; otherwise the code's
        // generic text is used.
        result.error = error[0] ? error : curl_easy_strerror(rc);
        return result;
    }
    // Reached whenever the exchange completed, so a 404 lands here with status 404 and an empty
    // error.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

}  // namespace hk::deliver

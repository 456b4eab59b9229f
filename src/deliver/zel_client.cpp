/*
 * Talks to the Zel GraphQL API. run_query posts one query with the client key and the caller's API
 * key and returns parsed JSON only for an HTTP 200 answer. zel_get_subscriber_id resolves and
 * caches a subscriber id, Zel_prealert registers an alert and returns its id as text ("0" when
 * there is none), and Zel_audioalert sends the recording, linked to that id when it is not "0",
 * retrying with waits. CurlZelTransport is the libcurl transport behind run_query.
 */
#include "deliver/zel_client.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <curl/curl.h>

#include "app/log.h"
#include "app/runtime.h"
#include "deliver/zel_graphql.h"
#include "util/base64.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

// The server puts this text in addAlert.pagerGroup when it refuses a prealert over the clock;
// Zel_prealert compares it exactly.
constexpr const char* kClockRefusal = "HKW received date must not be older than 10 minutes";

// Returning the full byte count tells libcurl every byte was taken; a smaller number aborts the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* userdata) {
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Gives null for a missing key or any non-object, so chains such as data then addAlert stop at the
// first gap without throwing.
const ZelJson* member(const ZelJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An identifier as text: strings unchanged, numbers in decimal.
std::string id_text(const ZelJson& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// Python's repr of a value for the log lines that use %r.
std::string repr(const ZelJson& value) {
    if (value.is_string()) return "'" + value.get<std::string>() + "'";
    if (value.is_null()) return "None";
    return value.dump();
}

// Floats are cut toward zero (12.9 gives 12, -3.7 gives -3), and the 9.2e18 bound keeps the cast
// inside long long. Strings go through parse_int; other types give nothing.
std::optional<long long> whole_number(const ZelJson& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());
        if (!std::isfinite(d) || std::abs(d) >= 9.2e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (value.is_string()) return util::parse_int(value.get<std::string>());
    return std::nullopt;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return out.str();
}

}  // namespace

ZelHttpReply CurlZelTransport::post(const std::string& url, const std::vector<std::string>& headers,
                                    const std::string& body) {
    ZelHttpReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        reply.error = "cannot create HTTP client";
        return reply;
    }
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& h : headers) {
        // curl_slist_append returns the head of the list with the item added, so ownership moves
        // to that head by release then reset without freeing nodes it still holds. On failure,
        // list still owns what was built and frees it.
        curl_slist* next = curl_slist_append(list.get(), h.c_str());
        if (!next) {
            reply.error = "cannot build request headers";
            return reply;
        }
        list.release();
        list.reset(next);
    }
    char error[CURL_ERROR_SIZE] = "";
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // NOSIGNAL stops libcurl from using signals for timeouts, as it needs when used from several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // A cacert.pem in the working directory replaces the default CA bundle; without it the default
    // store is used, with verification still on.
    const std::string bundle = "cacert.pem";
    std::error_code ec;
    if (std::filesystem::is_regular_file(bundle, ec))
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so body must live until perform returns; the explicit size
    // also lets zero bytes through.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // On failure answered stays false and body is cleared, so callers never see a partial
        // reply; libcurl's detailed message is preferred over the code's text.
        reply.error = error[0] ? error : curl_easy_strerror(rc);
        reply.body.clear();
        return reply;
    }
    reply.answered = true;
    // answered means an HTTP reply arrived, whatever its status; run_query judges the status.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

std::string zel_answer_text(const std::optional<ZelJson>& answer) {
    // Invalid UTF-8 is replaced instead of throwing, so logging an answer cannot fail; no answer
    // prints as "None".
    return answer ? answer->dump(-1, ' ', false, ZelJson::error_handler_t::replace) : "None";
}

std::optional<ZelJson> ZelClient::run_query(const std::string& query, const std::string& api_key) {
    const std::vector<std::string> headers = {
        "Content-Type: application/json",
        "SecretKey: " + runtime_.endpoints.zel_client_key,
        "Authorization: HKWApiKey " + api_key,
    };
    ZelJson body = {{"query", query}};
    ZelHttpReply reply =
        transport_.post(runtime_.zel_endpoint, headers,
                        body.dump(-1, ' ', false, ZelJson::error_handler_t::replace));
    if (!reply.answered) {
        LOG_ERROR("Zel API query failed\n{}", reply.error);
        return std::nullopt;
    }
    LOG_INFO("Zel API response received (status={})", reply.status);
    // A status other than 200 and a body that is not JSON both give nothing, as no answer does.
    if (reply.status == 200) {
        try {
            return ZelJson::parse(reply.body);
        } catch (const std::exception& e) {
            LOG_EXCEPTION("Zel API response body was not valid JSON", e);
            return std::nullopt;
        }
    }
    LOG_ERROR("Query failed to run by returning code of {}. {}", reply.status,
              zel_query_for_log(query));
    return std::nullopt;
}

std::optional<long long> ZelClient::zel_get_subscriber_id(const std::string& api_key) {
    // The key is trimmed before both the cache check and the query, so " k " and "k" share an
    // entry.
    const std::string key = util::trim(api_key);
    if (key.empty()) return std::nullopt;
    {
        std::scoped_lock lock(subscriber_cache_lock_);
        // Only one key is cached: a successful lookup for another key replaces it.
        if (zel_subscriber_cache_api_key_ == key && zel_subscriber_cache_id_)
            return zel_subscriber_cache_id_;
    }
    // The lock is released during the query, so two calls on a cold cache both query and the later
    // one writes the entry.
    auto answer = run_query(zel_subscriber_query(), key);
    if (!answer) {
        LOG_ERROR("Zel getSubscriberAPIKey: no response");
        return std::nullopt;
    }
    // A non-empty errors member fails the lookup even when data is present; failures are not
    // cached, so the next call asks again.
    if (const ZelJson* errors = member(*answer, "errors");
        errors && !errors->empty() && !errors->is_null()) {
        LOG_ERROR("Zel getSubscriberAPIKey errors: {}", zel_answer_text(*errors));
        return std::nullopt;
    }
    const ZelJson* data = member(*answer, "data");
    const ZelJson* lookup = data ? member(*data, "getSubscriberAPIKey") : nullptr;
    const ZelJson* value = lookup ? member(*lookup, "subscriberId") : nullptr;
    if (!value) {
        LOG_ERROR("Zel getSubscriberAPIKey: missing subscriberId in {}", zel_answer_text(*answer));
        return std::nullopt;
    }
    // "123", 123 and 123.0 all resolve to 123.
    auto id = whole_number(*value);
    if (!id) {
        LOG_ERROR("Zel getSubscriberAPIKey: invalid subscriberId {}", repr(*value));
        return std::nullopt;
    }
    {
        std::scoped_lock lock(subscriber_cache_lock_);
        zel_subscriber_cache_api_key_ = key;
        zel_subscriber_cache_id_ = id;
    }
    LOG_INFO("Zel subscriberId resolved and cached: {}", *id);
    return id;
}

std::string ZelClient::Zel_prealert(const std::string& pager_group, const std::string& /*message*/,
                                    double alert_time, const std::string& api_key) {
    try {
        const std::string query = zel_prealert_mutation(zel_received_date(alert_time), pager_group);
        LOG_DEBUG("[ZEL_PREALERT] Sending query: {}", query);
        auto answer = run_query(query, api_key);
        LOG_DEBUG("[ZEL_PREALERT] Result: {}", zel_answer_text(answer));
        // A missing answer, data or addAlert each end as "0".
        const ZelJson* data = answer ? member(*answer, "data") : nullptr;
        const ZelJson* added = data ? member(*data, "addAlert") : nullptr;
        if (!added) {
            LOG_WARNING("[ZEL_PREALERT] Error in result: {}", zel_answer_text(answer));
            return "0";
        }
        // This throw is caught below, which logs it and returns "0".
        if (!added->is_object()) throw std::runtime_error("addAlert is " + zel_answer_text(*added));
        const ZelJson* group = member(*added, "pagerGroup");
        if (group && group->is_string() && group->get<std::string>() == kClockRefusal) {
            LOG_ERROR(
                "[ZEL_PREALERT] Zel rejected prealert: computer clock is too far behind server. "
                "Correct the "
                "system time (within 10 minutes of the Zel server) and try again.");
            // The inner try keeps a failing emit from being logged as a prealert exception; the
            // result is "0" either way.
            try {
                runtime_.emit(
                    "status_line",
                    "{\"message\": " +
                        util::json_string("ERROR: Zel prealert rejected - system clock is too far "
                                          "behind server. Set your computer's time correctly "
                                          "(within 10 min of server).\n") +
                        "}");
            } catch (const std::exception&) {
            }
            return "0";
        }
        const ZelJson* id = member(*added, "_id");
        // A missing or null _id, and an empty string id, all become "0".
        std::string text = id && !id->is_null() ? id_text(*id) : "0";
        if (text.empty()) text = "0";
        LOG_INFO("[ZEL_PREALERT] Successfully sent Zel prealert, ID: {}", text);
        return text;
    } catch (const std::exception& e) {
        LOG_ERROR("[ZEL_PREALERT] Exception occurred: {}", e.what());
        return "0";
    }
}

bool ZelClient::Zel_audioalert(const std::string& pager_group, const std::string& /*message*/,
                               double alert_time, const std::string& mp3_path,
                               const std::string& api_key, const std::string& prealert_id) {
    // The file is read and encoded once for all attempts; read_file's exception is not caught
    // here, so a missing mp3 reaches the caller.
    const std::string audio = util::base64_encode(read_file(mp3_path));
    const std::string received = zel_received_date(alert_time);
    // "0" counts as unlinked because Zel_prealert returns it on every failure.
    const bool linked = !prealert_id.empty() && prealert_id != "0";
    for (int n = 1; n <= kAudioAttempts; ++n) {
        std::string query;
        try {
            if (linked) {
                LOG_INFO("using prealert_id to send audio");
            } else {
                LOG_WARNING("no prealert_id to use, sending audio without it");
            }
            query =
                zel_audio_alert_mutation(linked ? prealert_id : "", received, pager_group, audio);
            auto answer = run_query(query, api_key);
            const std::string text = zel_answer_text(answer);
            // Success needs an answer whose JSON text holds no "error" anywhere, so that word in
            // any key or value counts as a failed attempt.
            if (answer && text.find("error") == std::string::npos) {
                LOG_INFO("successfully sent Zel audio alert");
                return true;
            }
            LOG_ERROR("Zel audio alert error while sending");
            LOG_ERROR("Query: {}", zel_query_for_log(query));
            LOG_ERROR("Result: {}", text);
        } catch (const std::exception& e) {
            LOG_EXCEPTION("Zel audio alert error while sending", e);
        }
        // A wait follows each failed attempt, the last included, so kAudioRetryWaits needs at
        // least kAudioAttempts entries.
        const double wait = kAudioRetryWaits[n - 1];
        LOG_WARNING("Zel audio alert failed, retry attempt {} in {} seconds", n,
                    static_cast<int>(wait));
        runtime_.clock.sleep(wait);
    }
    LOG_ERROR("Zel audio alert failed to send");
    return false;
}

}  // namespace hk::deliver

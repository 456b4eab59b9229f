#pragma once

// The Zel service client: run_query, the one GraphQL call over HTTPS, and the
// operations built on it (subscriber lookup, pre-alert, audio alert). Every
// failure ends in its log line and a neutral result; nothing here throws at
// its callers except Zel_audioalert for an unreadable recording.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hk::app {
struct Runtime;
}

namespace hk::deliver {

using ZelJson = nlohmann::ordered_json;

// What one POST brought back.
struct ZelHttpReply {
    bool answered = false;  // false: no HTTP answer (connection, TLS, time-out)
    long status = 0;
    std::string body;
    std::string error;  // why there was no answer
};

class ZelTransport {
  public:
    virtual ~ZelTransport() = default;
    virtual ZelHttpReply post(const std::string& url, const std::vector<std::string>& headers,
                              const std::string& body) = 0;
};

// libcurl: 25 s for the whole request; server certificates verified against
// cacert.pem in the working directory, or the system store without it.
class CurlZelTransport : public ZelTransport {
  public:
    static constexpr long kTimeoutSeconds = 25;
    ZelHttpReply post(const std::string& url, const std::vector<std::string>& headers,
                      const std::string& body) override;
};

// The answer text as logs show it; "None" for no answer.
std::string zel_answer_text(const std::optional<ZelJson>& answer);

class ZelClient {
  public:
    static constexpr int kAudioAttempts = 10;
    static constexpr double kAudioRetryWaits[kAudioAttempts] = {10, 20, 30, 60,  60,
                                                                60, 60, 60, 120, 120};

    // Endpoint, client key, clock and the status-line broadcast come from the
    // runtime.
    ZelClient(app::Runtime& runtime, ZelTransport& transport)
        : runtime_(runtime), transport_(transport) {}

    // The parsed JSON of an HTTP 200 answer, or nothing.
    std::optional<ZelJson> run_query(const std::string& query, const std::string& api_key);

    // Cached per (trimmed) key; failures are not cached.
    std::optional<long long> zel_get_subscriber_id(const std::string& api_key);

    // The pre-alert identifier, or "0".
    std::string Zel_prealert(const std::string& pager_group, const std::string& message,
                             double alert_time, const std::string& api_key);

    // Up to ten attempts with the fixed waits; whether the alert was delivered.
    // Throws when the MP3 cannot be read.
    bool Zel_audioalert(const std::string& pager_group, const std::string& message,
                        double alert_time, const std::string& mp3_path, const std::string& api_key,
                        const std::string& prealert_id);

  private:
    app::Runtime& runtime_;
    ZelTransport& transport_;

    std::mutex subscriber_cache_lock_;  // guards the two values below
    std::string zel_subscriber_cache_api_key_;
    std::optional<long long> zel_subscriber_cache_id_;
};

}  // namespace hk::deliver

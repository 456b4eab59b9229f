#pragma once

// The Zel service as unit tests see it: a transport that answers each
// operation from a script and records every request. The real HTTPS client is
// exercised against the stub server of the integration tests.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deliver/zel_client.h"

namespace hk::test {

class FakeZelService : public deliver::ZelTransport {
  public:
    struct Request {
        std::string url;
        std::vector<std::string> headers;
        std::string query;  // the body's "query"
    };

    // The operation a query names: the first of these it contains.
    static std::string operation_of(const std::string& query) {
        for (const char* op :
             {"getMutualPagerGroupsList", "getSubscriberAPIKey", "savePagerGroup", "addAlert"}) {
            if (query.find(op) != std::string::npos) return op;
        }
        return "";
    }

    static deliver::ZelHttpReply json(const nlohmann::ordered_json& value, long status = 200) {
        return {true, status, value.dump(), ""};
    }
    static deliver::ZelHttpReply status(long code, std::string body = "") {
        return {true, code, body, ""};
    }
    static deliver::ZelHttpReply no_answer() { return {false, 0, "", "Connection refused"}; }

    // Answers for `op`, used in order; the last one repeats.
    void script(const std::string& op, std::vector<deliver::ZelHttpReply> replies) {
        std::scoped_lock lock(mutex_);
        scripts_[op] = std::deque<deliver::ZelHttpReply>(replies.begin(), replies.end());
    }

    // Called with each request before it is answered (on the caller's thread).
    std::function<void(const Request&)> on_request;

    deliver::ZelHttpReply post(const std::string& url, const std::vector<std::string>& headers,
                               const std::string& body) override {
        Request r{url, headers, nlohmann::json::parse(body).at("query").get<std::string>()};
        {
            std::scoped_lock lock(mutex_);
            requests_.push_back(r);
        }
        if (on_request) on_request(r);
        std::scoped_lock lock(mutex_);
        auto it = scripts_.find(operation_of(r.query));
        if (it == scripts_.end() || it->second.empty()) return no_answer();
        auto reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        return reply;
    }

    std::vector<Request> requests() const {
        std::scoped_lock lock(mutex_);
        return requests_;
    }
    std::vector<Request> requests(const std::string& op) const {
        std::vector<Request> out;
        for (const auto& r : requests()) {
            if (operation_of(r.query) == op) out.push_back(r);
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<deliver::ZelHttpReply>> scripts_;
    std::vector<Request> requests_;
};

}  // namespace hk::test

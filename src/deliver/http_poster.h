#pragma once

// One HTTP(S) POST, verified against cacert.pem in the working directory (else
// the system's trust store), as the mail is. No redirects are followed.

#include <string>
#include <utility>
#include <vector>

namespace hk::deliver {

struct HttpPost {
    std::string url;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpPostResult {
    long status = 0;    // HTTP status; 0 when no answer came
    std::string error;  // why no answer came
    bool ok() const { return status >= 200 && status < 300; }
};

class HttpPoster {
  public:
    virtual ~HttpPoster() = default;
    virtual HttpPostResult post(const HttpPost& request) = 0;
};

class CurlPoster : public HttpPoster {
  public:
    static constexpr long kTimeoutSeconds = 15;
    HttpPostResult post(const HttpPost& request) override;
};

}  // namespace hk::deliver

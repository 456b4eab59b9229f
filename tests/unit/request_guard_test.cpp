#include "web/request_guard.h"

#include <gtest/gtest.h>

namespace hk::web {
namespace {

TEST(RequestGuard, SecretQueryValuesAreRedacted) {
    const std::pair<const char*, const char*> cases[] = {
        {"/api/tones_json?tonefile=a.cfg&key=abcdefgh", "/api/tones_json?tonefile=a.cfg&key=***"},
        {"/api/tones_json?KEY=abcdefgh&tonefile=a.cfg", "/api/tones_json?KEY=***&tonefile=a.cfg"},
        {"/x?%6Bey=abcdefgh", "/x?%6Bey=***"},
        {"/x?password=p&pwd=q&token=t&keys=visible",
         "/x?password=***&pwd=***&token=***&keys=visible"},
        {"/x?key", "/x?key"},
        {"/api/version", "/api/version"},
        {"/x?a=1&&key=", "/x?a=1&&key=***"},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(redact_uri(uri), expected) << uri;
}

TEST(RequestGuard, HostMustNameThisMachine) {
    const std::vector<std::string> own = {"station-pc", "station-pc.local",
                                          "station-pc.fire.example"};
    struct Case {
        std::optional<std::string> host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true},
        {"192.168.1.20:8080", true},
        {"[::1]:8080", true},
        {"localhost:8080", true},
        {"LOCALHOST", true},
        {"localhost.:8080", true},
        {"app.localhost:8080", true},
        {"station-pc:8080", true},
        {"Station-PC.local", true},
        {"station-pc.fire.example:8080", true},
        {std::nullopt, true},  // HTTP/1.0 without Host
        {"evil.example:8080", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"[evil]:8080", false},
        {"", false},
        {"127.0.0.1\r\nX: y", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_host(c.host, own), c.allowed) << c.host.value_or("(none)");
}

TEST(RequestGuard, StateChangesComeOnlyFromTheInterfacesOwnOrigin) {
    struct Case {
        std::optional<std::string> origin, referer, host;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", std::nullopt, "127.0.0.1:8080", true},
        {"http://localhost:8080", std::nullopt, "LOCALHOST:8080", true},
        {std::nullopt, "http://127.0.0.1:8080/editConfig.html", "127.0.0.1:8080", true},
        {"http://station-pc", std::nullopt, "station-pc:80", true},
        {std::nullopt, std::nullopt, "127.0.0.1:8080", true},  // not a browser page
        {"http://evil.example", std::nullopt, "127.0.0.1:8080", false},
        {"http://127.0.0.1:9090", std::nullopt, "127.0.0.1:8080", false},
        {"http://localhost:8080", std::nullopt, "127.0.0.1:8080", false},
        {"null", std::nullopt, "127.0.0.1:8080", false},
        {std::nullopt, "http://evil.example/page?http://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080@evil.example", std::nullopt, "127.0.0.1:8080", false},
        {"file://", std::nullopt, "127.0.0.1:8080", false},
        // The Origin decides when both are there.
        {"http://evil.example", "http://127.0.0.1:8080/", "127.0.0.1:8080", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_same_origin(c.origin, c.referer, c.host, 8080), c.allowed)
            << c.origin.value_or("-") << " " << c.referer.value_or("-");
    }
}

}  // namespace
}  // namespace hk::web

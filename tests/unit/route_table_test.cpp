#include "app/route_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/http_json.h"

namespace hk::app {
namespace {

HttpRequest request(std::string method, std::string path, std::string content_type = "", std::string body = "") {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (!content_type.empty()) r.headers.emplace_back("content-type", content_type);
    r.body = std::move(body);
    return r;
}

RouteHandler answering(std::string text) {
    return [text](const HttpRequest& req) {
        HttpResponse r;
        r.body = text;
        for (const auto& [k, v] : req.path_params) r.body += " " + k + "=" + v;
        return r;
    };
}

TEST(RouteTable, FindsTheMostSpecificRouteAndAnswersMisses) {
    RouteTable t;
    t.add("GET", "/", "index", answering("index"));
    t.add("GET", "/<path:filename>", "static_files", answering("static"));
    t.add("GET", "/audio/<path:filename>", "audio_files", answering("audio"));
    t.add("GET", "/api/freq", "pass_freq", answering("freq"));
    t.add("POST", "/api/freq_set", "set", answering("set"));
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/", 200, "index"},
        {"GET", "/api/freq", 200, "freq"},
        {"HEAD", "/api/freq", 200, "freq"},
        {"GET", "/index.html", 200, "static filename=index.html"},
        {"GET", "/lib/a/b.js", 200, "static filename=lib/a/b.js"},
        {"GET", "/audio/x.mp3", 200, "audio filename=x.mp3"},
        {"GET", "/audio/a/../b", 200, "audio filename=a/../b"},
        {"GET", "/audio/", 200, "static filename=audio/"},
        {"POST", "/api/freq", 405, nullptr},
        {"GET", "/api/freq_set", 200, "static filename=api/freq_set"},
        {"POST", "/nothing", 405, nullptr},
        {"DELETE", "/", 405, nullptr},
    };
    for (const auto& c : cases) {
        HttpResponse r = t.dispatch(request(c.method, c.path));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
        }
    }

    RouteTable empty;
    EXPECT_EQ(empty.dispatch(request("GET", "/x")).status, 404);
}

TEST(RouteTable, LaterRegistrationReplacesAndFailuresBecome500) {
    RouteTable t;
    t.add("GET", "/api/x", "first", answering("first"));
    t.add("GET", "/api/x", "second", answering("second"));
    EXPECT_EQ(t.dispatch(request("GET", "/api/x")).body, "second");
    ASSERT_EQ(t.list().size(), 1u);
    EXPECT_EQ(t.list()[0].name, "second");

    t.add("GET", "/api/boom", "boom", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("x"); });
    HttpResponse r = t.dispatch(request("GET", "/api/boom"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "application/json");
}

TEST(HttpJson, BodyConventionsRefuseBeforeTheHandlerRuns) {
    int calls = 0;
    RouteHandler h = json_body_route([&](const HttpRequest&, const Json& body) {
        ++calls;
        return json_response({{"got", body}});
    });
    struct Case {
        const char* content_type;
        const char* body;
        int status;
    } cases[] = {
        {"", "{\"a\":1}", 415},
        {"text/plain", "{\"a\":1}", 415},
        {"application/x-www-form-urlencoded", "a=1", 415},
        {"application/json", "{bad", 400},
        {"application/json", "", 400},
        {"application/json; charset=utf-8", "{\"a\":1}", 200},
        {"Application/JSON", "[1,2]", 200},
        {"application/vnd.api+json", "null", 200},
    };
    int expected_calls = 0;
    for (const auto& c : cases) {
        HttpResponse r = h(request("POST", "/", c.content_type, c.body));
        EXPECT_EQ(r.status, c.status) << c.content_type << " " << c.body;
        if (c.status == 200) {
            ++expected_calls;
        }
    }
    EXPECT_EQ(calls, expected_calls);
}

TEST(HttpJson, DoubleEncodedAnswerIsAStringHoldingJson) {
    HttpResponse r = double_encoded_response(Json::array({"a.mp3", "b\"c.mp3"}));
    Json outer = Json::parse(r.body);
    ASSERT_TRUE(outer.is_string());
    EXPECT_EQ(Json::parse(outer.get<std::string>()), Json::array({"a.mp3", "b\"c.mp3"}));
    // Bytes that are not UTF-8 do not break the answer.
    EXPECT_EQ(Json::parse(to_json_text(Json("a\xff"))).get<std::string>(), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace hk::app

/*
 * Tests two routes that WebServer registers on the runtime's route table. The tests dispatch
 * requests straight to the table, with no socket involved. The alert-status answer depends on the
 * server's active_alerts hook, and the exit route delays its shutdown flag to a callback run after
 * the reply is sent.
 */
#include "web/web_server.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"

namespace hk::web {
namespace {

// The routes as the web server registers them, on a runtime of their own.
struct WebRoutes : ::testing::Test {
    test::FakeClock clock;
    app::TaskPool pool{1};
    // Member order matters: rt needs clock and pool, and server needs rt, so each is declared
    // after what it uses.
    app::Runtime rt{clock, pool};
    test::TempDir gui;
    WebServer server{rt, gui.path()};
};

TEST_F(WebRoutes, AlertStatusCountsAlertsAndListsEveryToneSet) {
    auto status = [&] {
        app::HttpRequest req;
        req.method = "GET";
        req.path = "/api/alert_status";
        app::HttpResponse r = rt.routes.dispatch(req);
        EXPECT_EQ(r.status, 200);
        return nlohmann::json::parse(r.body);
    };

    // With the hook left unset, the route reports no active alerts.
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"has_active_alerts": false, "active_count": 0,
        "alert_descriptions": [], "message": "No active alerts. Audio device settings are available."})"));

    // The hook returns one list of descriptions per alert. active_count counts the two lists,
    // while alert_descriptions flattens all three names.
    server.hooks.active_alerts = [] {
        return std::vector<std::vector<std::string>>{{"Engine 1", "Engine 2"}, {"Rescue"}};
    };
    EXPECT_EQ(status(), nlohmann::json::parse(R"({"has_active_alerts": true, "active_count": 2,
        "alert_descriptions": ["Engine 1", "Engine 2", "Rescue"],
        "message": "2 alert(s) active. Audio device settings are disabled to prevent disrupting recordings."})"));

    // A throwing hook still yields status 200, with an unknown message and has_active_alerts
    // false.
    server.hooks.active_alerts = []() -> std::vector<std::vector<std::string>> { throw std::runtime_error("x"); };
    EXPECT_EQ(status()["message"], "Alert status unknown.");
    EXPECT_EQ(status()["has_active_alerts"], false);
}

// The answer must reach the caller before the loop can end the process.
TEST_F(WebRoutes, ExitRaisesTheShutdownFlagOnlyOnceItsAnswerIsSent) {
    app::HttpRequest req;
    req.method = "POST";
    req.path = "/api/exit";
    req.body = "{}";
    app::HttpResponse r = rt.routes.dispatch(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({"status": "shutting down"})"));
    // Dispatch alone leaves the flag down; only the after_sent callback raises it.
    EXPECT_FALSE(rt.shutdown_requested);
    ASSERT_TRUE(r.after_sent);
    r.after_sent();
    EXPECT_TRUE(rt.shutdown_requested);
}

}  // namespace
}  // namespace hk::web

/*
 * Checks two monitoring endpoints. health_response reports health from how long ago the runtime's
 * last pass ended, and render_metrics writes metric text lines with labels for the pass-time
 * histogram and the delivery counters. Deliveries reach the counters through a DeliveryCounter
 * subscribed to the runtime's event bus, so the test drives them by publishing events.
 */
#include "web/monitoring_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "fakes/fake_clock.h"

namespace hk::web {
namespace {

TEST(Health, StalledOnceTheLastPassIsOlderThanTheLimit) {
    struct Case {
        std::optional<double> last_pass_ago;  // none: no pass yet
        int status;
        const char* state;
    };
    // With no pass yet, the state is 503 "starting". An age of exactly kHealthyPassAge still
    // counts as healthy, so the limit is inclusive, and 0.1 s beyond it gives 503 "stalled".
    const Case cases[] = {
        {std::nullopt, 503, "starting"},
        {0.0, 200, "ok"},
        {kHealthyPassAge, 200, "ok"},
        {kHealthyPassAge + 0.1, 503, "stalled"},
    };
    // Each case builds its own clock and runtime, so no pass time carries over between cases.
    for (const auto& c : cases) {
        test::FakeClock clock;
        app::TaskPool pool{1};
        app::Runtime rt{clock, pool};
        if (c.last_pass_ago) {
            // The end of the pass is stamped at the current fake time and the clock is then
            // advanced, so the pass age equals last_pass_ago exactly.
            rt.metrics.last_pass_end = clock.now();
            clock.advance(*c.last_pass_ago);
        }
        auto response = health_response(rt);
        EXPECT_EQ(response.status, c.status);
        EXPECT_NE(response.body.find(c.state), std::string::npos) << response.body;
    }
}

TEST(Metrics, PassTimesFallIntoCumulativeBucketsAndDeliveriesByLabel) {
    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    // Buckets are cumulative. The 1e-05 bucket holds only the 4 µs pass, 5e-05 adds the two 40 µs
    // passes for 3, and 0.1 still shows 3. Only +Inf includes the 0.3 s pass, for a total of 4.
    for (double t : {0.000004, 0.00004, 0.00004, 0.3}) rt.metrics.pass_seconds.observe(t);
    // Deliveries are counted from the event bus: finished ones only, per channel.
    rt.events.add(std::make_shared<app::DeliveryCounter>(rt.metrics.deliveries));
    // Pending events are not counted. The rest add up to one failed and two sent for mail, and one
    // sent for webhook.
    const std::pair<const char*, const char*> deliveries[] = {
        {"mail", "pending"}, {"mail", "failed"},  {"mail", "pending"},
        {"mail", "sent"},    {"webhook", "sent"}, {"mail", "sent"}};
    for (const auto& [channel, state] : deliveries) {
        app::Event e;
        e.type = app::EventType::Delivery;
        e.channel = channel;
        e.state = state;
        rt.events.publish(e);
    }
    // A non-delivery event with the state "failed" must not change the mail failed count.
    app::Event other;
    other.type = app::EventType::RecordingEnded;
    other.state = "failed";
    rt.events.publish(other);
    std::string text = render_metrics(rt, MetricsView{});
    for (const char* line :
         {"harkwell_pass_seconds_bucket{le=\"1e-05\"} 1\n",
          "harkwell_pass_seconds_bucket{le=\"5e-05\"} 3\n",
          "harkwell_pass_seconds_bucket{le=\"0.1\"} 3\n",
          "harkwell_pass_seconds_bucket{le=\"+Inf\"} 4\n", "harkwell_pass_seconds_count 4\n",
          "harkwell_deliveries_total{channel=\"mail\",outcome=\"failed\"} 1\n",
          "harkwell_deliveries_total{channel=\"mail\",outcome=\"sent\"} 2\n",
          "harkwell_deliveries_total{channel=\"webhook\",outcome=\"sent\"} 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    EXPECT_EQ(text.find("outcome=\"pending\""), std::string::npos) << text;
    // Without a network audio source, no datagram counter is written.
    EXPECT_EQ(text.find("harkwell_datagrams_received_total{"),
              std::string::npos);  // no network source
}

}  // namespace
}  // namespace hk::web

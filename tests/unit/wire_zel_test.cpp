/*
 * Tests wire_zel, which joins the AlertServices seams and Tones to a ZelClient talking to a fake
 * transport. The fixture builds a two-worker task pool, the runtime and Tones over a temp dir,
 * hands the fake service to wire_zel, connects the seams, sets an API key, stores one tone with a
 * Zel pager-group id and one without, writes a small page.mp3 and scripts a successful addAlert
 * answer. Audio alerts only get queued on the pool, so each test calls drain() before reading what
 * the service received.
 */
#include "detect/wire_zel.h"

#include <gtest/gtest.h>

#include "app/tones.h"
#include "deliver/zel_client.h"
#include "deliver/zel_graphql.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_zel_service.h"
#include "fakes/log_capture.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"
#include "util/base64.h"

namespace hk::detect {
namespace {

using test::FakeZelService;
using Json = nlohmann::ordered_json;

// The fraction is dropped when the time is sent: the first test expects whole seconds in UTC in
// the mutation.
constexpr double kAlertTime = 1741374309.5;

class WireZelTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so dir, clock and pool already exist when rt and
    // tones are made from them.
    WireZelTest()
        : pool(std::make_unique<app::TaskPool>(2)), rt(clock, *pool), tones(rt, dir.path()) {
        // wire_zel takes ownership of the transport; the raw pointer kept here stays usable only
        // while zel is alive.
        auto transport = std::make_unique<FakeZelService>();
        service = transport.get();
        zel = wire_zel(rt, tones, std::move(transport));
        zel->connect(services);
        rt.settings.update([](app::Settings& s) { s.zel_api_key = "KEY"; });
        app::ToneRecord station;
        station.description = "Station 1";
        station.zelToneId = "g1";
        // "Station 1" carries pager-group id g1, which becomes the pagerGroup of the audio
        // mutation; "Local" has no id, so its alerts are skipped without a log line.
        rt.tone_table.put(station);
        app::ToneRecord local;
        local.description = "Local";
        rt.tone_table.put(local);
        dir.write("page.mp3", "ID3 not really an mp3");
        service->script("addAlert",
                        {FakeZelService::json({{"data", {{"addAlert", {{"_id", "a1"}}}}}})});
    }
    // Draining in the destructor body runs queued jobs while every member is still alive, before
    // any member is destroyed.
    ~WireZelTest() override { drain(); }
    // Runs what the task pool holds to its end.
    void drain() { pool.reset(); }
    std::string mp3() const { return (dir / "page.mp3").string(); }

    test::TempDir dir;
    test::FakeClock clock;
    std::unique_ptr<app::TaskPool> pool;
    app::Runtime rt;
    app::Tones tones;
    AlertServices services;
    FakeZelService* service = nullptr;
    std::unique_ptr<ZelWiring> zel;
    test::LogCapture log;
};

TEST_F(WireZelTest, AudioAlertGoesToTheTaskPoolWithThePrealertId) {
    auto events = std::make_shared<test::RecordingEventSink>();
    rt.events.add(events);
    PagerGroup group("Station 1", kAlertTime);
    group.set_zel_prealert_id("p-9");
    services.send_zel_audio_alert(group, mp3());
    EXPECT_TRUE(log.logged("INFO", "Sending Zel audio alert with prealert_id=p-9 for Station 1"));
    EXPECT_TRUE(log.logged(
        "INFO", "Zel audio alert queued for Station 1 (completion will be logged by worker)"));
    // The addAlert request is made on a worker, so it is only recorded after the pool has run.
    drain();
    auto sent = service->requests("addAlert");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query,
              deliver::zel_audio_alert_mutation("p-9", "2025-03-07T19:05:09Z", "g1",
                                                util::base64_encode("ID3 not really an mp3")));
    // Pending when queued, sent once the service took it; both name the page.
    std::vector<std::string> states;
    for (const auto& e : events->events()) {
        EXPECT_EQ(e.channel, "zel_audio");
        EXPECT_EQ(e.page, (app::PageKey{"Station 1", kAlertTime}));
        states.push_back(e.state);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"pending", "sent"}));
}

// Four sends, and only the first reaches the service: unknown tones are logged and skipped, while
// a tone with no Zel id or one missing from the table is dropped silently.
TEST_F(WireZelTest, AudioAlertWithoutPrealertOrWithNothingToSend) {
    services.send_zel_audio_alert(PagerGroup("Station 1", kAlertTime), mp3());
    EXPECT_TRUE(
        log.contains("Sending Zel audio alert without prealert_id (prealert may still be in "
                     "progress) for Station 1"));
    services.send_zel_audio_alert(PagerGroup("UNKNOWN_AB_1000-1500Hz", kAlertTime), mp3());
    EXPECT_TRUE(
        log.logged("INFO", "Skipping Zel audio alert for unknown tone: UNKNOWN_AB_1000-1500Hz"));
    services.send_zel_audio_alert(PagerGroup("Local", kAlertTime), mp3());  // no Zel pager group
    services.send_zel_audio_alert(PagerGroup("Removed", kAlertTime),
                                  mp3());  // no longer in the table
    drain();
    auto sent = service->requests("addAlert");
    ASSERT_EQ(sent.size(), 1u);
    // With no prealert id on the group, the mutation carries no _id argument.
    EXPECT_EQ(sent[0].query.find("_id:"), std::string::npos);
    EXPECT_EQ(log.count("queued for"), 1);
}

// A blank key stops the alert before any request is made, even after the pool has run.
TEST_F(WireZelTest, AudioAlertNeedsAnApiKey) {
    rt.settings.update([](app::Settings& s) { s.zel_api_key = ""; });
    services.send_zel_audio_alert(PagerGroup("Station 1", kAlertTime), mp3());
    drain();
    EXPECT_TRUE(service->requests().empty());
}

// The seams read the key from the settings at call time, so a key changed after wiring is the one
// sent; headers[2] is the Authorization header.
TEST_F(WireZelTest, SeamsUseTheKeyOfTheMoment) {
    rt.settings.update([](app::Settings& s) { s.zel_api_key = "NEWKEY"; });
    EXPECT_EQ(services.zel_prealert("g1", "body", kAlertTime), "a1");
    EXPECT_EQ(service->requests().back().headers[2], "Authorization: HKWApiKey NEWKEY");

    ASSERT_TRUE(tones.zel_updatetones);
    dir.write("tones.cfg", "[Tone1]\ndescription = Local\natone = 1000\nbtone = 1500\n");
    tones.updatetones();  // the service does not answer: the file is read all the same
    EXPECT_TRUE(log.contains("Error while updating tone info from Zel"));
    // The table held two tones before; one after shows the file's single tone replaced it even
    // though the service call failed.
    EXPECT_EQ(rt.tone_table.size(), 1u);
}

}  // namespace
}  // namespace hk::detect

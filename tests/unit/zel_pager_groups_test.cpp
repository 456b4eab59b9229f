/*
 * Tests ZelPagerGroups, which turns an unknown-tone record into a savePagerGroup request and, once
 * the service returns an _id, installs a synthetic bridge entry in the tone table so the detector
 * treats the tone as configured. The flow is: settings checks, subscriber-id lookup through the
 * client's per-key cache, a name built from rounded frequencies, the mutation, validation of the
 * answer, then the bridge. The fixture pads the API key to check trimming, scripts the subscriber
 * id as the string "42" and a successful save whose name differs from the one sent. A guard keyed
 * by pager-group name lets only one creation run at a time for the same tone.
 */
#include "deliver/zel_pager_groups.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/runtime.h"
#include "deliver/zel_graphql.h"
#include "detect/tone_table_walk.h"
#include "detect/unknown_tones.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_zel_service.h"
#include "fakes/log_capture.h"

namespace hk::deliver {
namespace {

using test::FakeZelService;
using Json = nlohmann::ordered_json;

// Builds a record flagged as an unknown tone; a value of 0 means that tone is absent.
app::ToneRecord unknown(double a, double b, double l) {
    app::ToneRecord r;
    r.description = "UNKNOWN";
    r.Atone = a;
    r.Btone = b;
    r.longTone = l;
    r.unknown_tone = true;
    return r;
}

class ZelPagerGroupsTest : public ::testing::Test {
  protected:
    ZelPagerGroupsTest() : rt(clock, pool), client(rt, service), groups(rt, client) {
        rt.settings.update([](app::Settings& s) { s.zel_api_key = " KEY "; });
        service.script("getSubscriberAPIKey",
                       {FakeZelService::json(
                           {{"data", {{"getSubscriberAPIKey", {{"subscriberId", "42"}}}}}})});
        service.script("savePagerGroup", {saved("pg-1", "whatever the service calls it")});
    }
    static deliver::ZelHttpReply saved(Json id, Json name) {
        return FakeZelService::json(
            {{"data", {{"savePagerGroup", {{"_id", id}, {"name", name}}}}}});
    }

    // The fractional start time becomes the createDate with milliseconds, .123 here.
    test::FakeClock clock{1741374309.123};
    app::TaskPool pool{1};
    app::Runtime rt;
    FakeZelService service;
    ZelClient client;
    ZelPagerGroups groups;
    test::LogCapture log;
};

TEST_F(ZelPagerGroupsTest, TwoToneBecomesAPagerGroupAndABridgeEntry) {
    // 1000.4 and 1479.6 are rounded to 1000 and 1480 for the name and mutation, while the bridge
    // keeps the raw values.
    groups.zel_unknown_tone_worker(unknown(1000.4, 1479.6, 0));
    auto saves = service.requests("savePagerGroup");
    ASSERT_EQ(saves.size(), 1u);
    UnknownPagerGroup expected{42, "1000 - 1480 ab tone Autodetected", true, 1000, 1480,
                               0,  "2025-03-07T19:05:09.123+00:00"};
    EXPECT_EQ(saves[0].query, zel_build_save_pager_group_mutation_unknown(expected));
    EXPECT_EQ(saves[0].headers[2], "Authorization: HKWApiKey KEY");  // trimmed
    EXPECT_TRUE(log.logged(
        "INFO", "Zel savePagerGroup (unknown tone): name='1000 - 1480 ab tone Autodetected'"));
    EXPECT_TRUE(log.logged("INFO",
                           "Zel savePagerGroup succeeded for unknown tone: _id=pg-1 name='whatever "
                           "the service calls it'"));
    EXPECT_TRUE(log.logged("INFO",
                           "Zel synthetic ToneConfigDict bridge installed for '1000 - 1480 ab tone "
                           "Autodetected' (_id=pg-1)"));

    // The bridge is stored under the name built here, not the name the service returned.
    auto bridge = rt.tone_table.get("1000 - 1480 ab tone Autodetected");
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(bridge->zel_synthetic_bridge);
    EXPECT_TRUE(bridge->Active);
    EXPECT_EQ(bridge->toneType, "");
    EXPECT_TRUE(bridge->toneArray.empty());
    EXPECT_EQ(bridge->Atone, 1000.4);
    EXPECT_EQ(bridge->Btone, 1479.6);
    EXPECT_EQ(bridge->longTone, 0.0);
    EXPECT_EQ(bridge->toneTolerance, 0.02);
    EXPECT_EQ(bridge->zelToneId, "pg-1");

    // The unknown-tone detector now counts the pair as configured.
    detect::UnknownToneDetector detector(detect::tone_table_walk(rt.tone_table));
    // With tolerance 0.02 the stored pair 1000.4/1479.6 matches 1001/1478, but an A tone alone
    // does not match a two-tone entry.
    EXPECT_TRUE(detector.check_tone_matches_configured(1001.0, 1478.0));
    EXPECT_FALSE(detector.check_tone_matches_configured(1001.0));
}

TEST_F(ZelPagerGroupsTest, LongToneAndRounding) {
    struct Row {
        app::ToneRecord record;
        std::string name;
        std::string members;
    };
    // Halves go to the even neighbour: 1000.5 gives 1000, 1001.5 gives 1002 and 2500.5 gives 2500.
    const Row rows[] = {
        {unknown(0, 0, 1500), "1500 - long tone Autodetected",
         "type: \"longTone\", longtone: 1500, longtonelength: 6,"},
        {unknown(1000.5, 1001.5, 0), "1000 - 1002 ab tone Autodetected",
         "atone: 1000, atonelength: 0.6, btone: 1002,"},
        {unknown(0, 0, 2500.5), "2500 - long tone Autodetected", "longtone: 2500,"},
    };
    for (const auto& row : rows) {
        groups.zel_try_create_pager_group_from_unknown_tone(row.record);
        const auto query = service.requests("savePagerGroup").back().query;
        EXPECT_NE(query.find("name: \"" + row.name + "\""), std::string::npos) << query;
        EXPECT_NE(query.find(row.members), std::string::npos) << query;
        EXPECT_TRUE(rt.tone_table.contains(row.name)) << row.name;
    }
    // The table entry keeps the raw long-tone frequency, not the rounded one.
    EXPECT_EQ(rt.tone_table.get("1500 - long tone Autodetected")->longTone, 1500.0);
    EXPECT_EQ(service.requests("getSubscriberAPIKey").size(), 1u);  // cached after the first
}

TEST_F(ZelPagerGroupsTest, NothingIsCreatedWhen) {
    struct Row {
        const char* what;
        std::function<void(app::Settings&)> settings;
        app::ToneRecord record;
        std::string line;  // empty: nothing logged
    };
    app::ToneRecord known = unknown(1000, 1500, 0);
    known.unknown_tone = false;
    // Two switches off and a known tone end silently; a blank key warns; a record with both A/B
    // and long tones, or only an A tone, cannot be classified.
    const Row rows[] = {
        {"creation off", [](app::Settings& s) { s.create_zel_pager_group_on_unknown_tone = 0; },
         unknown(1000, 1500, 0), ""},
        {"detection off", [](app::Settings& s) { s.unknown_tone_detection_enabled = 0; },
         unknown(1000, 1500, 0), ""},
        {"no key", [](app::Settings& s) { s.zel_api_key = "  "; }, unknown(1000, 1500, 0),
         "WARNING - create_zel_pager_group_on_unknown_tone enabled but zel_api_key is empty; "
         "skipping"},
        {"known tone", [](app::Settings&) {}, known, ""},
        {"both kinds", [](app::Settings&) {}, unknown(1000, 1500, 800),
         "WARNING - Zel unknown pager group: could not classify as AB or long (Atone=1000.0 "
         "Btone=1500.0 "
         "longTone=800.0)"},
        {"only A", [](app::Settings&) {}, unknown(1000, 0, 0), "could not classify as AB or long"},
    };
    const auto before = *rt.settings.get();
    for (const auto& row : rows) {
        log.clear();
        // Settings are restored before each row so only that row's change applies.
        rt.settings.set(before);
        rt.settings.update(row.settings);
        groups.zel_unknown_tone_worker(row.record);
        EXPECT_TRUE(service.requests().empty()) << row.what;
        if (row.line.empty()) {
            EXPECT_TRUE(log.lines().empty()) << row.what << ": " << log.text();
        } else {
            EXPECT_EQ(log.lines().size(), 1u) << row.what;
            EXPECT_TRUE(log.has(row.line)) << row.what << ": " << log.text();
        }
    }
    // No row installs a bridge, so the table is still empty at the end.
    EXPECT_EQ(rt.tone_table.size(), 0u);
}

TEST_F(ZelPagerGroupsTest, ServiceFailuresInstallNoBridge) {
    struct Row {
        deliver::ZelHttpReply reply;
        std::string line;
    };
    // An errors reply, a 500, a null or empty _id, and null data each log an error and leave the
    // table without a bridge.
    const Row rows[] = {
        {FakeZelService::json({{"errors", {{{"message", "duplicate"}}}}, {"data", nullptr}}),
         "ERROR - Zel savePagerGroup errors: [{\"message\":\"duplicate\"}]"},
        {FakeZelService::status(500), "ERROR - Zel savePagerGroup: no response for unknown tone"},
        {saved(nullptr, "x"),
         "ERROR - Zel savePagerGroup: unexpected response {\"data\":{\"savePagerGroup\":"},
        {saved("", "x"), "Zel savePagerGroup: unexpected response"},
        {FakeZelService::json({{"data", nullptr}}),
         "Zel savePagerGroup: unexpected response {\"data\":null}"},
    };
    for (const auto& row : rows) {
        log.clear();
        service.script("savePagerGroup", {row.reply});
        groups.zel_unknown_tone_worker(unknown(1000, 1500, 0));
        EXPECT_TRUE(log.has(row.line)) << log.text();
        EXPECT_EQ(rt.tone_table.size(), 0u) << row.line;
    }
    // The subscriber lookup failing stops before any pager group is asked for.
    ZelClient fresh(rt, service);
    ZelPagerGroups other(rt, fresh);
    service.script("getSubscriberAPIKey", {FakeZelService::no_answer()});
    const auto saves = service.requests("savePagerGroup").size();
    other.zel_unknown_tone_worker(unknown(1000, 1500, 0));
    EXPECT_EQ(service.requests("savePagerGroup").size(), saves);
    EXPECT_TRUE(log.logged("ERROR", "Zel getSubscriberAPIKey: no response"));
}

TEST_F(ZelPagerGroupsTest, OneToneMakesOnePagerGroupWhileItsCreationRuns) {
    std::promise<void> second_done;
    std::shared_future<void> released = second_done.get_future().share();
    std::promise<void> first_waiting;
    // The hook blocks the first save inside the fake service until the second report has been
    // handled, keeping the first creation under way.
    service.on_request = [&](const FakeZelService::Request& r) {
        if (FakeZelService::operation_of(r.query) != "savePagerGroup") return;
        first_waiting.set_value();
        released.wait();
    };
    std::thread first([&] { groups.zel_unknown_tone_worker(unknown(1000.2, 1500, 0)); });
    // Waits until the first worker is inside its save request before sending the second report.
    first_waiting.get_future().wait();
    // 999.9 and 1500.1 round to the same name, so this report is refused as already under way and
    // makes no request.
    groups.zel_unknown_tone_worker(
        unknown(999.9, 1500.1, 0));  // same pager group, still being created
    second_done.set_value();
    first.join();
    service.on_request = nullptr;
    EXPECT_EQ(service.requests("savePagerGroup").size(), 1u);
    EXPECT_TRUE(log.contains("creation of '1000 - 1500 ab tone Autodetected' already under way"));

    // Once it has ended, a later report (after a failure, say) may try again.
    rt.tone_table.replace_keeping_active({});
    groups.zel_unknown_tone_worker(unknown(1000.2, 1500, 0));
    EXPECT_EQ(service.requests("savePagerGroup").size(), 2u);
}

}  // namespace
}  // namespace hk::deliver

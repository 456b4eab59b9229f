/*
 * Exercises HistoryStore, which takes published events and writes alerts, their pages and
 * deliveries to a SQLite file. The tests read that file back through HistoryReader, either
 * directly or over the HTTP routes. Each test publishes events, then calls wait_written() and
 * checks that it returns true before it reads anything. The tests cover stacking, filters,
 * pruning, schema versions, a damaged or deleted file, and parse_history_time.
 */
#include "deliver/history_store.h"

#include <gtest/gtest.h>

#include <set>

#include "app/http_json.h"
#include "app/runtime.h"
#include "deliver/history_reader.h"
#include "deliver/history_routes.h"
#include "deliver/sqlite_db.h"
#include "fakes/fake_clock.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace hk::deliver {
namespace {

using app::Event;
using app::EventType;
using app::Json;

// Base epoch time in seconds. Every event time in these tests is an offset from it.
constexpr double T0 = 1'700'000'000.0;

// An empty alert key is the default for events that are not tied to an alert.
Event event(EventType type, double time, app::PageKey page, app::PageKey alert = {}) {
    Event e;
    e.type = type;
    e.time = time;
    e.page = std::move(page);
    e.alert = std::move(alert);
    return e;
}

// Channel and target are fixed. The kind is carried in detail. Publishing the same id again
// updates that delivery rather than adding one, as the first test shows with id 1 going from
// pending to sent.
Event delivery(double time, app::PageKey page, std::uint64_t id, std::string state,
               std::string kind, std::string reason = {}) {
    Event e = event(EventType::Delivery, time, std::move(page));
    e.channel = "mail";
    e.detail = std::move(kind);
    e.target = "a@x.com,";
    e.delivery_id = id;
    e.state = std::move(state);
    e.reason = std::move(reason);
    return e;
}

// Tone end and detection are set 0.05 s and 0.01 s before the alert time. The timeline checks
// expect exactly these values.
Event detection(app::PageKey page) {
    Event e = event(EventType::Detection, page.alert_time, page);
    e.tone_kind = "abTone";
    e.tone_end_time = page.alert_time - 0.05;
    e.detected_time = page.alert_time - 0.01;
    return e;
}

// One alert of one page, recorded to its end.
void whole_alert(HistoryStore& store, const std::string& description, double t) {
    // The page opens its own alert, so page and alert share one key.
    app::PageKey page{description, t};
    store.publish(detection(page));
    store.publish(event(EventType::AlertStarted, t, page, page));
    store.publish(event(EventType::RecordingStarted, t + 2, page, page));
    Event ended = event(EventType::RecordingEnded, t + 20, page, page);
    ended.state = "completed";
    ended.duration = 15.2;
    store.publish(ended);
}

class HistoryStoreTest : public ::testing::Test {
  protected:
    std::filesystem::path db_path() const { return dir / "history.sqlite"; }
    // Every alert id the store reports as changed goes into changed, under mutex, and the test
    // reads changed under the same lock. retry_seconds defaults to the store's own constant.
    std::unique_ptr<HistoryStore> open(double retry_seconds = HistoryStore::kRetrySeconds) {
        return std::make_unique<HistoryStore>(
            db_path(),
            [this](std::int64_t id) {
                std::scoped_lock lock(mutex);
                changed.insert(id);
            },
            retry_seconds);
    }
    // A new reader is opened on the file each time, so the results reflect only what is on disk.
    Json list(HistoryQuery q = {}) { return HistoryReader(db_path()).list(q); }
    std::vector<std::string> listed(HistoryQuery q) {
        std::vector<std::string> out;
        for (const auto& a : list(q)) out.push_back(a["description"].get<std::string>());
        return out;
    }

    test::TempDir dir;
    std::mutex mutex;
    std::set<std::int64_t> changed;
};

// Station 2 is stacked into Station 1's alert, so there is one alert with two pages. Each page
// keeps its own deliveries and audio file.
TEST_F(HistoryStoreTest, OneAlertWithAStackedPageAndItsDeliveries) {
    auto store = open();
    const app::PageKey first{"Station 1", T0};
    const app::PageKey second{"Station 2", T0 + 4};
    store->publish(detection(first));
    store->publish(event(EventType::AlertCommand, T0 + 0.01, first));
    store->publish(event(EventType::AlertStarted, T0 + 0.02, first, first));
    store->publish(delivery(T0 + 0.03, first, 1, "pending", "text before"));
    store->publish(detection(second));
    // A delivery can be published before its page is seen as stacked.
    store->publish(delivery(T0 + 4.1, second, 2, "pending", "text before"));
    // The stacked page is its own key, and the alert it joins is first.
    store->publish(event(EventType::PageStacked, T0 + 4.2, second, first));
    store->publish(delivery(T0 + 5, first, 1, "sent", "text before"));
    store->publish(event(EventType::RecordingStarted, T0 + 6, first, first));
    Event ended = event(EventType::RecordingEnded, T0 + 25, first, first);
    ended.state = "completed";
    ended.duration = 18.5;
    store->publish(ended);
    for (const auto& page : {first, second}) {
        // Each page gets its own mp3. Its path becomes the recording_url under /audio/.
        Event mp3 = event(EventType::AudioFile, T0 + 26, page, first);
        mp3.path = page.description == "Station 1" ? "Station_1.mp3" : "Station_2.mp3";
        mp3.detail = "mp3";
        store->publish(mp3);
    }
    store->publish(delivery(T0 + 26, first, 3, "pending", "recording"));
    store->publish(delivery(T0 + 41, second, 2, "failed", "text before",
                            "max retries exceeded, failed to send email"));
    // Waits up to 10 seconds for all published events to be written.
    ASSERT_TRUE(store->wait_written(10));

    Json alerts = list();
    ASSERT_EQ(alerts.size(), 1u);
    const Json& a = alerts[0];
    EXPECT_EQ(a["description"], "Station 1");
    EXPECT_EQ(a["time"], T0);
    EXPECT_EQ(a["recording"]["state"], "completed");
    EXPECT_EQ(a["recording"]["duration"], 18.5);
    EXPECT_EQ(a["recording_url"], "/audio/Station_1.mp3");
    ASSERT_EQ(a["pages"].size(), 2u);
    const Json& p1 = a["pages"][0];
    const Json& p2 = a["pages"][1];
    EXPECT_EQ(p1["description"], "Station 1");
    EXPECT_EQ(p1["timeline"]["tone_end"], T0 - 0.05);
    EXPECT_EQ(p1["timeline"]["detected"], T0 - 0.01);
    EXPECT_EQ(p1["timeline"]["command_started"], T0 + 0.01);
    EXPECT_EQ(p1["timeline"]["mp3_ready"], T0 + 26);
    ASSERT_EQ(p1["deliveries"].size(), 2u);
    EXPECT_EQ(p1["deliveries"][0]["kind"], "text before");
    EXPECT_EQ(p1["deliveries"][0]["state"], "sent");
    // done is the time of the update that left the pending state. The still-pending recording
    // delivery has a null done.
    EXPECT_EQ(p1["deliveries"][0]["done"], T0 + 5);
    EXPECT_EQ(p1["deliveries"][1]["state"], "pending");
    EXPECT_TRUE(p1["deliveries"][1]["done"].is_null());
    EXPECT_EQ(p2["description"], "Station 2");
    EXPECT_EQ(p2["recording_url"], "/audio/Station_2.mp3");
    ASSERT_EQ(p2["deliveries"].size(), 1u);
    EXPECT_EQ(p2["deliveries"][0]["state"], "failed");
    EXPECT_EQ(p2["deliveries"][0]["reason"], "max retries exceeded, failed to send email");

    auto one = HistoryReader(db_path()).alert(a["id"].get<std::int64_t>());
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, a);
    // An id with no alert gives an empty result.
    EXPECT_FALSE(HistoryReader(db_path()).alert(a["id"].get<std::int64_t>() + 1));
    std::scoped_lock lock(mutex);
    // Only the one alert's id was reported, however many times it changed.
    EXPECT_EQ(changed, std::set<std::int64_t>{a["id"].get<std::int64_t>()});
}

TEST_F(HistoryStoreTest, ListFiltersByToneSetAndTimeNewestFirst) {
    auto store = open();
    whole_alert(*store, "Engine 1", T0);
    whole_alert(*store, "Rescue", T0 + 100);
    whole_alert(*store, "Engine 1", T0 + 200);
    // A page of Rescue stacked into the last alert makes it a Rescue alert too.
    store->publish(detection({"Rescue", T0 + 205}));
    store->publish(
        event(EventType::PageStacked, T0 + 205, {"Rescue", T0 + 205}, {"Engine 1", T0 + 200}));
    ASSERT_TRUE(store->wait_written(10));

    // HistoryQuery is built in the order tone_set, since, until, limit. An empty brace keeps that
    // field's default.
    struct Case {
        HistoryQuery query;
        std::vector<std::string> expected;
    };
    // The alerts are at T0, T0 + 100 and T0 + 200, and results come newest first. A tone set
    // matches an alert that has any page with that description, so Rescue matches the T0 + 200
    // alert through its stacked page.
    const std::vector<Case> cases = {
        {{}, {"Engine 1", "Rescue", "Engine 1"}},
        {{"Engine 1", {}, {}, 50}, {"Engine 1", "Engine 1"}},
        {{"Rescue", {}, {}, 50}, {"Engine 1", "Rescue"}},
        {{"Nobody", {}, {}, 50}, {}},
        {{"", T0 + 100, {}, 50}, {"Engine 1", "Rescue"}},  // since is inclusive
        {{"", {}, T0 + 100, 50}, {"Engine 1"}},            // until is not
        {{"", T0 + 50, T0 + 150, 50}, {"Rescue"}},
        {{"", {}, {}, 1}, {"Engine 1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed(c.query), c.expected) << c.query.tone_set;
    // With limit 2 the first entry is still the newest alert.
    EXPECT_EQ(list({"", {}, {}, 2})[0]["time"], T0 + 200);
}

TEST_F(HistoryStoreTest, PruneRemovesOlderAlertsWithTheirPagesAndDeliveries) {
    auto store = open();
    whole_alert(*store, "Old", T0);
    store->publish(delivery(T0 + 30, {"Old", T0}, 1, "sent", "recording"));
    store->publish(detection({"Orphan", T0 + 1}));  // a page whose alert never opened
    whole_alert(*store, "New", T0 + 1000);
    store->publish(delivery(T0 + 1030, {"New", T0 + 1000}, 2, "sent", "recording"));
    // Alerts older than T0 + 500 go, and so do their pages and deliveries. The table counts below
    // show that the orphan page at T0 + 1 is removed as well.
    store->prune(T0 + 500);
    ASSERT_TRUE(store->wait_written(10));
    EXPECT_EQ(listed({}), std::vector<std::string>{"New"});
    SqliteDb db(db_path(), SqliteDb::Mode::ReadOnly);
    // Each table must be left with only the rows of the New alert.
    for (auto [table, rows] : {std::pair{"alerts", 1}, {"pages", 1}, {"deliveries", 1}}) {
        auto q = db.prepare(std::string("SELECT COUNT(*) FROM ") + table);
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.column_int(0), rows) << table;
    }
}

TEST_F(HistoryStoreTest, SchemaIsMigratedOnceAndANewerSchemaIsRefused) {
    {
        auto store = open();
        whole_alert(*store, "Engine 1", T0);
        ASSERT_TRUE(store->wait_written(10));
    }
    {
        SqliteDb db(db_path(), SqliteDb::Mode::ReadOnly);
        auto q = db.prepare("PRAGMA user_version");
        ASSERT_TRUE(q.step());
        // The stored user_version matches the program's schema version, and the journal is in WAL
        // mode.
        EXPECT_EQ(q.column_int(0), history_schema_version());
        auto mode = db.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode.step());
        EXPECT_EQ(mode.column_text(0), "wal");
    }
    {
        auto store = open();  // reopening keeps what was written
        whole_alert(*store, "Engine 2", T0 + 60);
        ASSERT_TRUE(store->wait_written(10));
        EXPECT_EQ(listed({}), (std::vector<std::string>{"Engine 2", "Engine 1"}));
    }
    {
        SqliteDb db(db_path(), SqliteDb::Mode::ReadWrite);
        // Marks the file with a schema one newer than this program knows.
        db.exec(fmt::format("PRAGMA user_version = {}", history_schema_version() + 1));
    }
    test::LogCapture log;
    auto store = open();
    whole_alert(*store, "Engine 3", T0 + 120);
    ASSERT_TRUE(store->wait_written(10));
    EXPECT_TRUE(log.contains("newer than this program's"));
    // The store logs the refusal and writes nothing, so only the two earlier alerts remain.
    EXPECT_EQ(listed({}).size(), 2u);
}

TEST_F(HistoryStoreTest, DamagedDatabaseIsReportedOnceAndWrittenAgainWhenMended) {
    // 8192 bytes of 'x' are not a SQLite database, so every write attempt fails.
    dir.write("history.sqlite", std::string(8192, 'x'));
    test::LogCapture log;
    // A retry interval of 0 means each of the three batches tries the file again. Even so, the
    // error is logged only once.
    auto store = open(0.0);  // retry at every batch
    for (int i = 0; i < 3; ++i) {
        whole_alert(*store, "Engine " + std::to_string(i), T0 + i * 60);
        ASSERT_TRUE(store->wait_written(10));
    }
    int reported = 0;
    for (const auto& line : log.lines()) {
        reported += line.find(" - ERROR - ") != std::string::npos &&
                    line.find("Alert history unavailable") != std::string::npos;
    }
    EXPECT_EQ(reported, 1) << log.text();
    // Once the bad file is gone the store makes a new database and logs its recovery once. Earlier
    // alerts were never written, so only Engine 9 is listed.
    std::filesystem::remove(db_path());
    whole_alert(*store, "Engine 9", T0 + 600);
    ASSERT_TRUE(store->wait_written(10));
    EXPECT_EQ(listed({}), std::vector<std::string>{"Engine 9"});
    EXPECT_EQ(log.count("Alert history written again"), 1);
}

TEST_F(HistoryStoreTest, DatabaseRemovedWhileOpenIsMadeAnew) {
    auto store = open();
    whole_alert(*store, "Engine 1", T0);
    ASSERT_TRUE(store->wait_written(10));
    // The database and its WAL and shared-memory files are all deleted while the store still holds
    // them open.
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(db_path().string() + suffix);
    whole_alert(*store, "Engine 2", T0 + 60);
    ASSERT_TRUE(store->wait_written(10));
    EXPECT_EQ(listed({}), std::vector<std::string>{"Engine 2"});
}

TEST(HistoryTime, ParsesEpochSecondsDatesAndDateTimes) {
    // mktime reads the fields as local time: tm_year 125 is 2025 and tm_mon 2 is March, counting
    // from 0. tm_isdst -1 lets mktime decide daylight saving.
    std::tm tm{};
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_isdst = -1;
    const double midnight = static_cast<double>(std::mktime(&tm));
    tm = {};
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 8;
    tm.tm_isdst = -1;
    const double next_midnight = static_cast<double>(std::mktime(&tm));
    struct Case {
        const char* text;
        bool end_of_day;
        std::optional<double> expected;
    };
    // end_of_day moves a bare date to the next midnight, but it leaves a time given in full
    // unchanged. A bad month, trailing text, an hour of 25, a word and an empty string all give
    // nullopt.
    const std::vector<Case> cases = {
        {"1700000000.5", false, 1700000000.5},
        {"2025-03-07", false, midnight},
        {"2025-03-07", true, next_midnight},  // until a date includes that day
        {"2025-03-07 14:05", false, midnight + 14 * 3600 + 5 * 60},
        {"2025-03-07T14:05:09", true, midnight + 14 * 3600 + 5 * 60 + 9},
        {"2025-13-07", false, std::nullopt},
        {"2025-03-07x", false, std::nullopt},
        {"2025-03-07 25:00", false, std::nullopt},
        {"yesterday", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_history_time(c.text, c.end_of_day), c.expected) << c.text;
}

TEST_F(HistoryStoreTest, RoutesAnswerAlertsAndRefuseBadQueries) {
    auto store = open();
    whole_alert(*store, "Engine 1", T0);
    ASSERT_TRUE(store->wait_written(10));
    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt{clock, pool};
    register_history_routes(rt, std::make_shared<HistoryReader>(db_path()));
    // Builds a GET request with string query parameters and dispatches it straight through the
    // route table, without a server.
    auto get = [&](const std::string& path, std::map<std::string, std::string> query = {}) {
        app::HttpRequest req;
        req.method = "GET";
        req.path = path;
        req.query = std::move(query);
        return rt.routes.dispatch(req);
    };
    // since accepts epoch seconds. The alert at T0 is after 1699999999 and matches the tone set.
    auto listed = get("/api/history", {{"tone_set", "Engine 1"}, {"since", "1699999999"}});
    ASSERT_EQ(listed.status, 200);
    Json body = Json::parse(listed.body);
    ASSERT_EQ(body["count"], 1);
    auto id = body["alerts"][0]["id"].get<std::int64_t>();
    // The single-alert route returns the same JSON as that alert's entry in the list.
    EXPECT_EQ(Json::parse(get("/api/history/" + std::to_string(id)).body), body["alerts"][0]);

    struct Case {
        std::string path;
        std::map<std::string, std::string> query;
        int status;
    };
    // Unparseable times and a limit of 0, 501 or a non-number are 400. An unknown or non-numeric
    // id is 404. Every refusal has status error in its body.
    const std::vector<Case> refused = {
        {"/api/history", {{"since", "last week"}}, 400},
        {"/api/history", {{"until", "2025-02-30x"}}, 400},
        {"/api/history", {{"limit", "0"}}, 400},
        {"/api/history", {{"limit", "501"}}, 400},
        {"/api/history", {{"limit", "ten"}}, 400},
        {"/api/history/" + std::to_string(id + 1), {}, 404},
        {"/api/history/x", {}, 404},
    };
    for (const auto& c : refused) {
        auto r = get(c.path, c.query);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(Json::parse(r.body)["status"], "error");
    }
    // No database yet: no alerts, not an error.
    register_history_routes(rt, std::make_shared<HistoryReader>(dir / "none.sqlite"));
    EXPECT_EQ(Json::parse(get("/api/history").body)["count"], 0);
}

}  // namespace
}  // namespace hk::deliver

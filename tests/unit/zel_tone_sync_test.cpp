/*
 * Tests for turning the service's pager-group JSON into tones.cfg text, and for the sync that
 * fetches those groups, rewrites the file and reloads the tone table. The free-standing tests call
 * build_zel_tones_file and zel_value_text directly, with helper builders for group JSON and for
 * the expected service-owned key block. The fixture wires a fake clock, task pool, runtime, fake
 * service, client, Tones and ZelToneSync over one temp directory. It seeds config.cfg and an old
 * tones.cfg, so each test can check what survives, what is replaced and what reaches the table
 * after one zel_updatetones call.
 */
#include "deliver/zel_tone_sync.h"

#include <gtest/gtest.h>

#include "app/runtime.h"
#include "app/tones.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_zel_service.h"
#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace hk::deliver {
namespace {

using test::FakeZelService;
using Json = nlohmann::ordered_json;

// Builds one complete group as the service returns it, with fixed defaults for every shared field;
// the tone keys for the group's type come in through tones.
Json group(const std::string& id, const std::string& name, const std::string& type, Json tones) {
    Json g = {{"_id", id},
              {"subscriberId", 42},
              {"name", name},
              {"type", type},
              {"tone_tolerance", 0.02},
              {"gaplength", 0},
              {"ignore_after", 60},
              {"record_delay", nullptr},
              {"record_seconds", 15.0},
              {"release_time", 2},
              {"playback_during_record", false},
              {"post_email_command", nullptr},
              {"createDate", "2025-01-01"}};
    // Entries in tones are assigned after the defaults, so they add the type-specific keys and
    // would overwrite any default with the same name.
    for (auto& [k, v] : tones.items()) g[k] = v;
    return g;
}

// A five-tone group is an "ab tone" group whose alert_command carries the code, either alone or
// followed by " - " and the real command, as the tests below use it.
Json five_tone(const std::string& id, const std::string& name, Json alert_command) {
    return group(id, name, "ab tone",
                 {{"atone", 5000},
                  {"btone", 15000.0},
                  {"atonelength", 1},
                  {"btonelength", 3},
                  {"alert_command", alert_command}});
}

// The service-owned block every section ends with, before its tone keys.
std::string owned(const std::string& name, const std::string& id) {
    // The expected value texts are Python-style, as zel_value_text renders them: 15.0 keeps its
    // decimal point, false becomes False and null becomes None.
    return "description = " + name + "\nzel_tone_id = " + id +
           "\nzel_subscriber_id = 42\ntone_tolerance = 0.02\nrelease_time = 2\nrecord_seconds = "
           "15.0\n"
           "playback_during_record = False\nignore_after = 60\nrecord_delay = "
           "None\npost_email_command = None\n";
}

// Checks value rendering alone: strings pass through with a single %, because %-doubling happens
// only when a whole file is written, and 1e-05 keeps exponent form.
TEST(ZelToneFile, ValueTexts) {
    const std::pair<Json, std::string> rows[] = {
        {"text 50%", "text 50%"}, {15, "15"},       {-3, "-3"},     {15.0, "15.0"},
        {0.02, "0.02"},           {1.5, "1.5"},     {true, "True"}, {false, "False"},
        {nullptr, "None"},        {1e-05, "1e-05"},
    };
    // The failing value's JSON dump is appended so a mismatch names the row.
    for (const auto& [value, text] : rows) EXPECT_EQ(zel_value_text(value), text) << value.dump();
}

// The old file holds a matched ab-tone section, a hand-made section without zel_tone_id, a matched
// five-tone section and a section whose id the service no longer lists; only the matched ones lend
// keys to the output.
TEST(ZelToneFile, SectionsKeepLocalKeysAndFollowTheServiceOrder) {
    const auto old = util::IniFile::parse(
        "[Tone7]\ndescription = Old name\nzel_tone_id = g1\nmp3_emails = crew@example.com\n"
        "alert_command = old.sh\nexclude_from = 22:00\nemail_body = 100%% sure\nbroken = "
        "5%(nope)s\n\n"
        "[Local]\ndescription = Hand made\natone = 1000\nbtone = 1500\n\n"
        "[FiveTone3]\nzel_tone_id = five-a\ncode = 99999\ntone_type = fivetone\n\n"
        "[Gone]\nzel_tone_id = removed-at-zel\natone = 1\nbtone = 2\n");
    // Output sections follow this array's order and are renumbered per kind, so g1 and g2 become
    // Tone1 and Tone2 whatever the old Tone7 was called. The two skipped five-tone groups use no
    // number, so five-b becomes FiveTone2.
    const Json groups = Json::array({
        group("g1", "Station 1", "ab tone",
              {{"alert_command", "notify.sh 50%"},
               {"atone", 853.2},
               {"btone", 960},
               {"atonelength", 1},
               {"btonelength", 3.0}}),
        five_tone("five-a", "FT A", "12A45 - notify.sh - now"),
        five_tone("five-bad", "FT bad", "1234"),
        five_tone("five-null", "FT null", nullptr),
        five_tone("five-b", "FT B", " abcde "),
        group("l1", "Long 1", "longTone", {{"longtone", 1500.5}, {"longtonelength", 6}}),
        group("g2", "Station 2", "ab tone",
              {{"alert_command", nullptr},
               {"atone", 600},
               {"btone", 900},
               {"atonelength", 0.6},
               {"btonelength", 0.6}}),
    });
    test::LogCapture log;
    const std::string text = build_zel_tones_file(groups, old);
    // Kept local keys come first and keep their old order. An old key the service also sets, such
    // as code in FiveTone1, keeps its position but takes the service value, 12A45, not 99999. Tone
    // keys are sorted, and a literal % is written as %%.
    EXPECT_EQ(
        text,
        "[Tone1]\nmp3_emails = crew@example.com\nexclude_from = 22:00\nemail_body = 100%% sure\n" +
            owned("Station 1", "g1") +
            "alert_command = notify.sh 50%%\natone = 853.2\natonelength = 1\nbtone = 960\n"
            "btonelength = 3.0\ngaplength = 0\n\n"
            "[FiveTone1]\ncode = 12A45\ntone_type = fivetone\n" +
            owned("FT A", "five-a") +
            "alert_command = notify.sh - now\natone = 5000\natonelength = 1\nbtone = 15000.0\n"
            "btonelength = 3\ngaplength = 0\n\n"
            "[FiveTone2]\n" +
            owned("FT B", "five-b") +
            "code = abcde\nalert_command = \natone = 5000\natonelength = 1\nbtone = 15000.0\n"
            "btonelength = 3\ngaplength = 0\n\n"
            "[Longtone1]\n" +
            owned("Long 1", "l1") +
            "longtone = 1500.5\nlongtonelength = 6\n\n"
            "[Tone2]\n" +
            owned("Station 2", "g2") +
            "alert_command = None\natone = 600\natonelength = 0.6\nbtone = 900\nbtonelength = 0.6\n"
            "gaplength = 0\n\n");
    // The log shows the preserved value after unescaping, with a single %.
    EXPECT_TRUE(
        log.contains("Preserved local field 'email_body' = '100% sure' for tone 'Station 1'"));
    // "12A45 - notify.sh - now" splits at the first " - ": code 12A45, command "notify.sh - now".
    // " abcde " is trimmed to the code abcde with an empty command. "1234" and null are rejected
    // and only logged.
    EXPECT_TRUE(log.logged("INFO", "Found five-tone pager group: FT A with code: 12A45"));
    EXPECT_TRUE(log.logged("INFO", "Skipping tone FT bad - invalid five-tone code: 1234"));
    EXPECT_TRUE(log.logged("INFO", "Skipping tone FT null - invalid five-tone code: None"));

    // Read back, every value is what the service or the old file gave.
    const auto back = util::IniFile::parse(text);
    // Parsing the written text undoes the %-doubling, so each value matches what the service or
    // the old file gave.
    EXPECT_EQ(back.get("Tone1", "alert_command"), "notify.sh 50%");
    EXPECT_EQ(back.get("Tone1", "email_body"), "100% sure");
    // build_tone_record reads the five-tone section back into the record the runtime uses,
    // checking that code and command land in their own fields.
    auto record = app::build_tone_record(back, "FiveTone1", 11025);
    EXPECT_EQ(record.toneType, "fivetone");
    EXPECT_EQ(record.code, "12A45");
    EXPECT_EQ(record.alertCommand, "notify.sh - now");
}

// With no old file nothing is preserved. The type "siren" still yields a Longtone section, as
// "longTone" does above.
TEST(ZelToneFile, WithoutAnOldFileOnlyTheServiceKeys) {
    const Json groups =
        Json::array({group("l1", "Long 1", "siren", {{"longtone", 1500}, {"longtonelength", 6}})});
    EXPECT_EQ(build_zel_tones_file(groups, std::nullopt),
              "[Longtone1]\n" + owned("Long 1", "l1") + "longtone = 1500\nlongtonelength = 6\n\n");
}

TEST(ZelToneFile, ServiceTextCannotAddSectionsOrKeys) {
    // A name with embedded newlines and a section header must stay one value: reading back gives
    // one section whose description is the whole string, and no alert_command key.
    const std::string name = "Station 1\n[Tone9]\nalert_command = rm -rf /";
    const Json groups =
        Json::array({group("l1", name, "longTone", {{"longtone", 1500}, {"longtonelength", 6}})});
    const auto back = util::IniFile::parse(build_zel_tones_file(groups, std::nullopt));
    EXPECT_EQ(back.sections(), std::vector<std::string>{"Longtone1"});
    EXPECT_EQ(back.get("Longtone1", "description"), name);
    EXPECT_EQ(back.get("Longtone1", "alert_command"), std::nullopt);
}

// One missing tone key, here btonelength, throws for the whole build, so no partial file text is
// produced.
TEST(ZelToneFile, AGroupWithoutAMemberItNeedsFailsTheWholeFile) {
    Json g = group("g1", "Station 1", "ab tone",
                   {{"alert_command", ""}, {"atone", 1}, {"btone", 2}, {"atonelength", 1}});
    EXPECT_THROW(build_zel_tones_file(Json::array({g}), std::nullopt),
                 std::runtime_error);  // no btonelength
    // A JSON object where the group array is expected is also rejected with runtime_error.
    EXPECT_THROW(build_zel_tones_file(Json::object(), std::nullopt), std::runtime_error);
}

class ZelToneSyncTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, so dir, clock and pool exist before rt, and rt,
    // client and tones before sync.
    ZelToneSyncTest()
        : rt(clock, pool),
          client(rt, service),
          tones(rt, dir.path()),
          sync(rt, client, tones, dir.path()) {
        // update_interval starts at 14.0, which matches a polling period of 840 seconds (840 /
        // 60), so the default answer changes nothing in the config.
        dir.write("config.cfg", "[Section1]\ntone_offset = 0\nupdate_interval = 14.0\n");
        rt.settings.set_path(dir / "config.cfg");
        rt.settings.update([](app::Settings& s) { s.zel_api_key = "KEY"; });
        dir.write("tones.cfg", kOldTones);
    }

    // Gives one answer to the group-list request holding two groups and the polling setting.
    // polling_seconds is Json so tests can send it as a string ("840"), a number (840) or text
    // that is not a number ("soon").
    static Json answer(Json polling_seconds) {
        return {{"data",
                 {{"getMutualPagerGroupsList", Json::array({group("g1", "Station 1", "ab tone",
                                                                  {{"alert_command", ""},
                                                                   {"atone", 853.2},
                                                                   {"btone", 960},
                                                                   {"atonelength", 1},
                                                                   {"btonelength", 3}}),
                                                            five_tone("f1", "FT A", "12A45")})},
                  {"getHKWSetting",
                   {{"keySetting", "pollingSeconds"}, {"keyValue", polling_seconds}}}}}};
    }

    // Lists the reloaded table's descriptions in snapshot order, which the tests expect to match
    // the file's section order.
    std::vector<std::string> descriptions() const {
        std::vector<std::string> out;
        for (const auto& r : rt.tone_table.snapshot()) out.push_back(r.description);
        return out;
    }

    // The old file's Tone1 carries g1's id and a local mp3_emails value, so a successful sync
    // should keep that email under the service's name "Station 1".
    static constexpr const char* kOldTones =
        "[Tone1]\ndescription = Local one\natone = 1000\nbtone = 1479\nmp3_emails = a@example.org\n"
        "zel_tone_id = g1\n";

    test::TempDir dir;
    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt;
    FakeZelService service;
    ZelClient client;
    app::Tones tones;
    ZelToneSync sync;
    test::LogCapture log;
};

TEST_F(ZelToneSyncTest, RewritesTonesAndReloadsTheTable) {
    service.script("getMutualPagerGroupsList", {FakeZelService::json(answer("840"))});
    sync.zel_updatetones();
    // The third header of the first request carries the API key set in the constructor.
    EXPECT_EQ(service.requests()[0].headers[2], "Authorization: HKWApiKey KEY");
    EXPECT_TRUE(log.logged(
        "INFO", "Successfully updated tone info from Zel with local field preservation"));
    EXPECT_TRUE(log.logged("INFO", "Updated 2 pager groups from API"));
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1", "FT A"}));
    EXPECT_EQ(rt.tone_table.get("Station 1")->mp3Emails, "a@example.org");
    EXPECT_EQ(rt.tone_table.get("FT A")->code, "12A45");
    // No leftover ".zel.part" file may remain in the directory after the rewrite.
    EXPECT_FALSE(std::filesystem::exists(dir / "tones.cfg.zel.part"));
}

// 840 seconds equals the current 14.0, so the settings stay and config.cfg is not rewritten byte
// for byte. 900 seconds gives 900 / 60 = 15.0, which is stored and written to the file.
TEST_F(ZelToneSyncTest, PollingPeriodBecomesTheRefreshIntervalWhenItChanged) {
    const std::string config = dir.read("config.cfg");
    service.script("getMutualPagerGroupsList", {FakeZelService::json(answer(840))});
    sync.zel_updatetones();
    EXPECT_EQ(rt.settings.get()->update_interval, 14.0);
    EXPECT_EQ(dir.read("config.cfg"), config);  // unchanged: not rewritten

    service.script("getMutualPagerGroupsList", {FakeZelService::json(answer("900"))});
    sync.zel_updatetones();
    EXPECT_EQ(rt.settings.get()->update_interval, 15.0);
    EXPECT_NE(dir.read("config.cfg").find("update_interval = 15.0"), std::string::npos)
        << dir.read("config.cfg");
}

// Each failure, whether transport, status or a bad or missing field in the answer, must leave
// tones.cfg untouched, log an error and still reload the table from the old file.
TEST_F(ZelToneSyncTest, FailuresKeepTheOldFileAndStillReloadIt) {
    struct Row {
        const char* what;
        deliver::ZelHttpReply reply;
        std::string answer_line;
    };
    // Everything is kept but the group list, so only the missing groups make this answer fail.
    Json no_groups = answer(840);
    no_groups["data"].erase("getMutualPagerGroupsList");
    const Row rows[] = {
        {"HTTP 500", FakeZelService::status(500, "down"), "ERROR - no answer from the Zel service"},
        {"no answer", FakeZelService::no_answer(), "ERROR - no answer from the Zel service"},
        {"polling not a number", FakeZelService::json(answer("soon")), "\"keyValue\":\"soon\""},
        {"no polling setting", FakeZelService::json({{"data", {{"getHKWSetting", nullptr}}}}),
         "ERROR - {\"data\":{\"getHKWSetting\":null}}"},
        {"no groups", FakeZelService::json(no_groups), "ERROR - {\"data\":{\"getHKWSetting\""},
    };
    for (const auto& row : rows) {
        log.clear();
        // New Tones and sync objects per row, and an emptied table, make sure the "Local one"
        // entry seen afterwards comes from this row's reload and not from an earlier one.
        app::Tones fresh(rt, dir.path());  // nothing read yet, so the reload shows in the table
        ZelToneSync fresh_sync(rt, client, fresh, dir.path());
        rt.tone_table.replace_keeping_active({});
        // The trailing newline makes the seeded file differ from any text the builder would
        // produce, so the byte comparison proves the file was not rewritten.
        dir.write("tones.cfg", std::string(kOldTones) + "\n");
        service.script("getMutualPagerGroupsList", {row.reply});
        fresh_sync.zel_updatetones();
        EXPECT_EQ(dir.read("tones.cfg"), std::string(kOldTones) + "\n") << row.what;
        EXPECT_TRUE(log.logged("ERROR", "Error while updating tone info from Zel")) << row.what;
        // HTTP 500 and no reply log the same line. Bad answers log the raw answer, for example the
        // "soon" keyValue, so the log shows what the service sent.
        EXPECT_TRUE(log.has(row.answer_line)) << row.what << ": " << log.text();
        EXPECT_EQ(descriptions(), (std::vector<std::string>{"Local one"})) << row.what;
    }
}

TEST_F(ZelToneSyncTest, UnparsableOldFileIsReplacedWithAWarning) {
    // A repeated section name makes the old file unreadable; the sync must warn, write a new file
    // from the service alone and load both groups.
    dir.write("tones.cfg", "[Tone1]\natone = 1\n[Tone1]\natone = 2\n");
    service.script("getMutualPagerGroupsList", {FakeZelService::json(answer(840))});
    sync.zel_updatetones();
    EXPECT_TRUE(log.logged("WARNING", "Could not read existing tones.cfg file, creating new one"));
    EXPECT_EQ(descriptions(), (std::vector<std::string>{"Station 1", "FT A"}));
}

}  // namespace
}  // namespace hk::deliver

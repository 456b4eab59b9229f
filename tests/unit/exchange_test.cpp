/*
 * Tests the exchange functions that carry tone-set files and the settings file between the web
 * editor and disk, and also the helpers for sorting tone-set names and encrypting tone text. The
 * fixture switches into a fresh temporary directory and writes a config.cfg there. It loads that
 * file into rt.settings, and its hooks count or record each call. Each test builds a request body,
 * passes it through the exchange function, then checks the answer JSON, the files on disk, the
 * live settings and which hooks ran.
 */
#include "app/exchange.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/http_json.h"
#include "app/settings.h"
#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"
#include "util/des.h"

namespace hk::app {
namespace {

// Runs in a fresh working directory: the exchange works on files named
// relative to it ("tones.cfg", "temp.tmp").
class ExchangeTest : public ::testing::Test {
protected:
    // The directory switch comes first so config.cfg and every tone file land in the temporary
    // directory. The store gets its path before the loaded settings, and the settings tests later
    // find their saves in that same file.
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        // The extra key and the [Other] section let tests check that members the settings do not
        // model survive a save and still reach the editor.
        dir.write("config.cfg",
                  "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n"
                  "email_pwd = c2VjcmV0\nextra_key = kept\n\n[Other]\nx = 1\n");
        rt.config_file_path = "config.cfg";
        rt.settings.set_path("config.cfg");
        rt.settings.set(load_settings_file("config.cfg"));
        // get_tones expects this key as the second element of every tones answer.
        rt.settings.update([](Settings& s) { s.zel_api_key = "KEY-1"; });
        // These hooks only count or record their calls, so tests can tell whether a request
        // reloaded, reloaded from file or selected a plan.
        hooks.reload_tones_from_file = [this] { ++file_reloads; };
        hooks.reload_tones = [this] { ++reloads; };
        hooks.select_five_tone_plan = [this](const std::string& p) { plans.push_back(p); };
        // Device names come from these hooks, not from the file; send_config_json adds them to
        // Section1.
        hooks.input_device_names = [] { return std::vector<std::string>{"Mic", "pulse"}; };
        hooks.output_device_names = [] { return std::vector<std::string>{"Speaker"}; };
    }
    // Restores the old working directory so later tests do not run inside the removed temporary
    // one.
    void TearDown() override { std::filesystem::current_path(old_cwd_); }

    // The tone sets travel as a JSON text inside the "data" member, not as a nested object. The
    // key member is left out when empty, which is the unencrypted case.
    Json post_tones(const Json& tonesets, const std::string& filename, const std::string& key = "") {
        Json body = {{"data", tonesets.dump()}, {"filename", filename}};
        if (!key.empty()) body["key"] = key;
        return Json::parse(receive_tones_json(rt, hooks, body).body);
    }
    Json get_tones(const std::string& file, const std::string& key) {
        // The answer is a two-element array: the tone file as a JSON text, then the API key.
        Json answer = Json::parse(send_tones_json(rt, file, key).body);
        EXPECT_EQ(answer[1], "KEY-1");
        return Json::parse(answer[0].get<std::string>());
    }

    // Every member the settings editor sends.
    static Json full_section() {
        // Some values are deliberately off. The settings reject "bogus" and "x" and keep the old
        // values, "none" is stored as an empty instance_id, and the device lists are accepted but
        // never written to the file.
        return {{"zel_api_key", "NEWKEY"}, {"email_user", "u@example.org"}, {"email_from", "f@example.org"},
                {"email_pwd", "cGFzcw=="}, {"email_server", "smtp.example.org"}, {"email_port", "465"},
                {"email_security", "SSL"}, {"email_authentication", 1}, {"tone_offset", "0.01"},
                {"email_priority", "1"}, {"mp3_bitrate", "64k"}, {"mp3_loudnorm_enabled", 0},
                {"mp3_loudnorm_i", "-20"}, {"mp3_loudnorm_tp", -2}, {"mp3_loudnorm_lra", "bogus"},
                {"bcc", 1}, {"copy_from_email", 0}, {"update_interval", 7}, {"audio_channel", "left"},
                {"allow_remote_access", 0}, {"gui_remote_access_port", 9090}, {"email_send_sequential", "all"},
                {"upload_ftp_server", "ftp.example.org"}, {"upload_ftp_port", "21"}, {"upload_ftp_username", "up"},
                {"upload_ftp_password", "ZnRw"}, {"upload_ftp_remote_path", "/in"}, {"upload_file_prefix", "st3"},
                {"instance_id", "none"}, {"audio_sample_rate", "22050"}, {"keep_wav", 1},
                {"udp_audio_enabled", 1}, {"udp_audio_port", 5000}, {"udp_audio_bind_address", "127.0.0.1"},
                {"udp_audio_buffer_duration", 3}, {"rtp_console_port", 6000}, {"rtp_radio_port", 6002},
                {"unknown_tone_detection_enabled", 0}, {"unknown_tone_tolerance", 0.03},
                {"unknown_atone_minlength", 1}, {"unknown_btone_minlength", 2}, {"unknown_longtone_minlength", 7},
                {"create_zel_pager_group_on_unknown_tone", "x"}, {"tone_format", "ZVEI2"},
                {"tone_strength_threshold", 12}, {"five_tone_tolerance", 0.05}, {"auto_threshold_offset", 8},
                {"filter_alpha_fast", 0.8}, {"filter_alpha_slow", 0.01}, {"auto_threshold_enabled", "1"},
                {"log_level", "INFO"}, {"Input Devices", {"Mic"}}, {"Output Devices", {"Speaker"}}};
    }
    HttpResponse post_config(const Json& section) {
        // Only Section1 is sent, wrapped as the editor does it, with the whole map as JSON text in
        // "data".
        Json body = {{"data", Json{{"Section1", section}}.dump()}};
        return receive_config_json(rt, hooks, body);
    }

    test::TempDir dir;
    test::FakeClock clock;
    TaskPool pool{1};
    Runtime rt{clock, pool};
    ExchangeHooks hooks;
    int file_reloads = 0;
    int reloads = 0;
    std::vector<std::string> plans;

private:
    std::filesystem::path old_cwd_;
};

// Tone<n> sets come first by number, then FiveTone<n>, then Longtone<n>. Any other name, including
// lower-case "tone1", keeps its arrival order at the end. A kind prefix without a number throws.
TEST(SortTonesets, ByKindThenNumberKeepingArrivalOrder) {
    EXPECT_EQ(sort_tonesets({"Longtone1", "Tone2", "FiveTone1", "Tone10", "Custom"}),
              (std::vector<std::string>{"Tone2", "Tone10", "FiveTone1", "Longtone1", "Custom"}));
    EXPECT_EQ(sort_tonesets({"B", "Tone3", "A", "tone1", "FiveTone0"}),
              (std::vector<std::string>{"Tone3", "FiveTone0", "B", "A", "tone1"}));
    for (const char* bad : {"ToneA", "Tone", "FiveToneX", "Longtone"}) {
        EXPECT_THROW(sort_tonesets({bad}), std::exception) << bad;
    }
}

// 61 bytes need three ';' to reach 64, a multiple of the 8-byte DES block. 16 bytes already fill
// whole blocks and get no padding.
TEST(EncryptTonesText, PadsWithSemicolonsToWholeBlocks) {
    std::string text(61, 'a');
    std::string cipher = encrypt_tones_text("abcdefgh", text);
    EXPECT_EQ(cipher.size(), 64u);
    EXPECT_EQ(util::des_ecb_decrypt("abcdefgh", cipher), text + ";;;");
    EXPECT_EQ(encrypt_tones_text("abcdefgh", std::string(16, 'b')).size(), 16u);
}

TEST_F(ExchangeTest, ToneSetsAreWrittenSortedWithTextValuesAndReloadedOnlyForTheMainFile) {
    // Keys are written in lower case and values as text: 800.0 keeps its trailing zero and true
    // becomes True. The amr_emails member does not appear in the written section, and sets are
    // written in sorted order rather than as sent.
    Json tonesets = Json::parse(R"({
        "Longtone1": {"description": "Long", "longTone": 1000, "toneTolerance": 0.02},
        "Tone2": {"description": "Station 2", "Atone": 600.5, "Btone": 800.0, "amr_emails": "x@y",
                  "playbackDuringRecord": true, "ignoreAfter": 30},
        "Custom": {"description": "50%% off"}})");
    // Any accepted tone-set name is written, but only tones.cfg calls the reload-from-file hook.
    EXPECT_EQ(post_tones(tonesets, "other.cfg"), Json({{"status", "success"}}));
    EXPECT_EQ(file_reloads, 0);
    EXPECT_EQ(post_tones(tonesets, "tones.cfg"), Json({{"status", "success"}}));
    EXPECT_EQ(file_reloads, 1);
    EXPECT_EQ(dir.read("tones.cfg"),
              "[Tone2]\ndescription = Station 2\natone = 600.5\nbtone = 800.0\nplaybackduringrecord = True\n"
              "ignoreafter = 30\n\n"
              "[Longtone1]\ndescription = Long\nlongtone = 1000\ntonetolerance = 0.02\n\n"
              "[Custom]\ndescription = 50%% off\n\n");
    EXPECT_EQ(dir.read("other.cfg"), dir.read("tones.cfg"));

    // Read back as the editor sees it: raw values, keys in lower case.
    Json sections = get_tones("tones.cfg", "");
    EXPECT_EQ(sections["Tone2"]["atone"], "600.5");
    EXPECT_EQ(sections["Custom"]["description"], "50%% off");
}

TEST_F(ExchangeTest, RefusedToneSetWritesLeaveFilesAlone) {
    dir.write("tones.cfg", "[Tone1]\natone = 1\n");
    // Each case must fail with a message beginning with its prefix. None may touch tones.cfg or
    // config.cfg, create the named file, reload or leave temp.tmp behind.
    struct Case {
        Json body;
        std::string message;  // prefix
    } cases[] = {
        {{{"data", R"({"ToneA": {"atone": 1}})"}, {"filename", "tones.cfg"}}, "Internal error: "},
        {{{"data", R"({"Tone1": {"note": "50% off"}})"}, {"filename", "tones.cfg"}},
         "Internal error: "},
        {{{"data", "{not json"}, {"filename", "tones.cfg"}}, "Invalid JSON data"},
        {{{"data", ""}, {"filename", "tones.cfg"}}, "Missing data or filename"},
        {{{"data", R"({"Tone1": {}})"}}, "Missing data or filename"},
        {{{"data", R"({"Tone1": {}})"}, {"filename", "../tones.cfg"}}, "Invalid file name"},
        {{{"data", R"({"Tone1": {}})"}, {"filename", "sub\\tones.cfg"}}, "Invalid file name"},
        // Only tone-set files: never the settings, remote, redundancy or any other file.
        {{{"data", R"({"Section1": {}})"}, {"filename", "config.cfg"}}, "Invalid file name"},
        {{{"data", R"({"Section1": {}})"}, {"filename", "./config.cfg"}}, "Invalid file name"},
        {{{"data", R"({"Tone1": {}})"}, {"filename", "remote.cfg"}}, "Invalid file name"},
        {{{"data", R"({"Tone1": {}})"}, {"filename", "Redundant.cfg"}}, "Invalid file name"},
        {{{"data", R"({"Tone1": {}})"}, {"filename", "cacert.pem"}}, "Invalid file name"},
        {{{"data", R"({"Tone1": {}})"}, {"filename", "harkwell"}}, "Invalid file name"},
        {{{"data", R"({"Tone1": {}})"}, {"filename", ".cfg"}}, "Invalid file name"},
        {{{"data", R"({"Tone1": {}})"}, {"filename", "tones.cfg"}, {"key", "1234567"}},
         "Failed to write tones file"},
    };
    // The seven-character key passes the name and data checks and fails only at the write, so even
    // that late failure must leave the files unchanged.
    for (const auto& c : cases) {
        Json answer = Json::parse(receive_tones_json(rt, hooks, c.body).body);
        EXPECT_EQ(answer["status"], "error") << c.body.dump();
        // rfind starting at position 0 can only match at the front, so this checks that the
        // message starts with the prefix.
        EXPECT_EQ(answer["message"].get<std::string>().rfind(c.message, 0), 0u) << answer.dump();
    }
    EXPECT_EQ(dir.read("tones.cfg"), "[Tone1]\natone = 1\n");
    EXPECT_EQ(dir.read("config.cfg").rfind("[Section1]\ntone_offset = 0\n", 0), 0u);
    for (const char* other : {"remote.cfg", "Redundant.cfg", "cacert.pem", "harkwell", ".cfg"}) {
        EXPECT_FALSE(std::filesystem::exists(dir / other)) << other;
    }
    EXPECT_EQ(file_reloads, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "temp.tmp"));
}

// A key makes the written file DES cipher text: its length is a multiple of 8 and no plain text
// shows. Reading back gives text values such as "349.0". A wrong key, a seven-character key, a
// missing file or a path leaving the directory each give an empty object instead of an error.
TEST_F(ExchangeTest, EncryptedToneSetFilesRoundTripOnlyWithTheRightKey) {
    Json tonesets = {{"Tone1", {{"description", "Fire"}, {"atone", 349.0}}}, {"FiveTone1", {{"code", "12345"}}}};
    ASSERT_EQ(post_tones(tonesets, "secret.cfg", "k3y-8chr"), Json({{"status", "success"}}));
    std::string cipher = dir.read("secret.cfg");
    EXPECT_EQ(cipher.size() % 8, 0u);
    EXPECT_EQ(cipher.find("Fire"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "temp.tmp"));

    Json expected = {{"Tone1", {{"description", "Fire"}, {"atone", "349.0"}}}, {"FiveTone1", {{"code", "12345"}}}};
    EXPECT_EQ(get_tones("secret.cfg", "k3y-8chr"), expected);
    EXPECT_EQ(get_tones("secret.cfg", "wrongkey"), Json::object());
    EXPECT_EQ(get_tones("secret.cfg", "1234567"), Json::object());
    EXPECT_EQ(get_tones("missing.cfg", "k3y-8chr"), Json::object());
    EXPECT_EQ(get_tones("../secret.cfg", ""), Json::object());
    EXPECT_EQ(get_tones("missing.cfg", ""), Json::object());
    EXPECT_FALSE(std::filesystem::exists(dir / "temp.tmp"));
}

TEST_F(ExchangeTest, SettingsFileGoesOutRawWithTheDeviceLists) {
    // The map is sent as a JSON string inside the outer JSON value. Values come straight from the
    // file, so email_pwd stays encoded and [Other] is included.
    Json outer = Json::parse(send_config_json(rt, hooks).body);
    ASSERT_TRUE(outer.is_string());
    Json map = Json::parse(outer.get<std::string>());
    EXPECT_EQ(map["Section1"]["email_pwd"], "c2VjcmV0");
    EXPECT_EQ(map["Section1"]["Input Devices"], Json({"Mic", "pulse"}));
    EXPECT_EQ(map["Section1"]["Output Devices"], Json({"Speaker"}));
    EXPECT_EQ(map["Other"]["x"], "1");
}

TEST_F(ExchangeTest, ReceivedSettingsAreAppliedConvertedAndSaved) {
    // A value other than the file's makes it visible that the bogus lra leaves this setting as it
    // was.
    rt.settings.update([](Settings& s) { s.mp3_loudnorm_lra = 9.0; });
    ASSERT_EQ(post_config(full_section()).body, R"({"status":"success"})");
    auto s = rt.settings.get();
    EXPECT_EQ(s->zel_api_key, "NEWKEY");
    // Received passwords are stored decoded in the settings but saved to the file in the encoded
    // form sent, as checked below.
    EXPECT_EQ(s->email_pwd, "pass");
    EXPECT_EQ(s->email_port, 465);
    EXPECT_DOUBLE_EQ(s->tone_offset, 0.01);
    EXPECT_EQ(s->mp3_loudnorm_enabled, 0);
    EXPECT_DOUBLE_EQ(s->mp3_loudnorm_i, -20.0);
    EXPECT_DOUBLE_EQ(s->mp3_loudnorm_lra, 9.0);  // bad value: kept
    EXPECT_EQ(s->upload_ftp_port, 21);
    EXPECT_EQ(s->upload_ftp_password, "ftp");
    EXPECT_EQ(s->instance_id, "");
    EXPECT_EQ(s->audio_sample_rate, 22050);
    EXPECT_EQ(s->keep_wav, 1);
    EXPECT_EQ(s->udp_audio_bind_address, "127.0.0.1");
    EXPECT_EQ(s->rtp_multicast_group, "");
    EXPECT_EQ(s->unknown_longtone_minlength, 7.0);
    EXPECT_EQ(s->create_zel_pager_group_on_unknown_tone, 1);  // bad value: kept
    EXPECT_EQ(s->tone_format, "ZVEI2");
    // A valid tone format both sets tone_format and calls the plan hook once with that name.
    EXPECT_EQ(plans, std::vector<std::string>{"ZVEI2"});
    EXPECT_TRUE(s->auto_threshold_enabled);
    EXPECT_DOUBLE_EQ(s->filter_alpha_slow, 0.01);
    EXPECT_EQ(reloads, 1);

    // The file keeps the raw sent text (instance_id = none) and unmodelled keys, but gets no
    // device lists.
    std::string file = dir.read("config.cfg");
    for (const char* line : {"tone_format = ZVEI2", "keep_wav = 1", "instance_id = none", "upload_ftp_port = 21",
                             "gui_remote_access_port = 9090", "extra_key = kept", "email_pwd = cGFzcw=="}) {
        EXPECT_NE(file.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(file.find("Input Devices"), std::string::npos);
}

// Rows are applied in order until one fails. Values before the missing bcc are already live; those
// after it, audio_channel and tone_format, are not. Nothing is saved and nothing reloads.
TEST_F(ExchangeTest, MissingRequiredMemberStopsThereWithoutSaving) {
    std::string before = dir.read("config.cfg");
    Json section = full_section();
    section.erase("bcc");
    section["tone_format"] = "EEA";
    EXPECT_THROW(post_config(section), std::exception);
    auto s = rt.settings.get();
    EXPECT_EQ(s->zel_api_key, "NEWKEY");   // row 1
    EXPECT_EQ(s->mp3_bitrate, "64k");      // row 11
    EXPECT_EQ(s->mp3_loudnorm_enabled, 0); // row 12
    EXPECT_EQ(s->bcc, 0);
    EXPECT_EQ(s->audio_channel, "mono");   // after the failure: untouched
    EXPECT_EQ(s->tone_format, "EIA");
    EXPECT_EQ(dir.read("config.cfg"), before);
    EXPECT_EQ(reloads, 0);

    // A bad required value stops the same way; so does a bad member of a group.
    for (auto [key, value] : {std::pair<const char*, Json>{"email_port", "abc"}, {"email_pwd", "c2VjcmV"},
                              {"udp_audio_port", "x"}, {"tone_strength_threshold", "loud"}}) {
        Json bad = full_section();
        bad[key] = value;
        EXPECT_THROW(post_config(bad), std::exception) << key;
    }
    EXPECT_EQ(dir.read("config.cfg"), before);
}

// A missing optional member ends its group after the members before it. An unparseable optional
// value keeps the old value, and the request still answers status 200.
TEST_F(ExchangeTest, OptionalRowsAndGroupsFollowTheirOwnRules) {
    rt.settings.update([](Settings& s) {
        s.input_device_name = "RTP via UDP";
        s.udp_audio_port = 4001;
        s.keep_wav = 0;
    });
    Json section = full_section();
    section.erase("udp_audio_port");  // ends the group: enabled applied, the rest not
    section.erase("keep_wav");
    section.erase("five_tone_tolerance");
    section["upload_ftp_port"] = "twenty-one";
    EXPECT_EQ(post_config(section).status, 200);
    auto s = rt.settings.get();
    // With "RTP via UDP" as input device, the stored and saved sample rate is 8000 rather than the
    // sent 22050.
    EXPECT_EQ(s->audio_sample_rate, 8000);
    EXPECT_EQ(s->udp_audio_enabled, 1);
    EXPECT_EQ(s->udp_audio_port, 4001);
    EXPECT_EQ(s->udp_audio_bind_address, "0.0.0.0");
    EXPECT_EQ(s->keep_wav, 0);
    EXPECT_DOUBLE_EQ(s->tone_strength_threshold, 12.0);  // before the missing member
    EXPECT_EQ(s->tone_format, "EIA");                     // plan looked at only with all three
    EXPECT_TRUE(plans.empty());
    EXPECT_EQ(s->upload_ftp_port, 21);
    EXPECT_NE(dir.read("config.cfg").find("audio_sample_rate = 8000"), std::string::npos);

    section = full_section();
    section["tone_format"] = "zvei2";  // letter case matters
    EXPECT_EQ(post_config(section).status, 200);
    // An unrecognized plan name leaves tone_format as it was.
    EXPECT_EQ(rt.settings.get()->tone_format, "EIA");
}

}  // namespace
}  // namespace hk::app

#include "app/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "util/ini_file.h"
#include "util/text.h"

namespace hk::app {
namespace {

const std::string kMinimal = "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = 300\n";

Settings parse(const std::string& extra) { return read_settings(util::IniFile::parse(kMinimal + extra)); }

TEST(Settings, MinimalFileTakesEveryDefault) {
    Settings s = parse("");
    Settings d;
    EXPECT_EQ(s.email_security, "STARTTLS");
    EXPECT_EQ(s.email_port, 587);
    EXPECT_EQ(s.update_interval, 14.0);
    EXPECT_EQ(s.audio_sample_rate, 11025);
    EXPECT_EQ(s.tone_format, "EIA");
    EXPECT_EQ(s.filter_alpha_slow, d.filter_alpha_slow);
    EXPECT_EQ(s.input_device_index, 0);
    EXPECT_FALSE(s.input_device_name.has_value());
    EXPECT_EQ(s.audio_threshold, 300);
    EXPECT_EQ(s.mp3_bitrate, "32k");
}

TEST(Settings, DependentDefaultsAndNormalisation) {
    struct Case {
        std::string extra;
        std::function<void(const Settings&)> check;
    };
    std::vector<Case> cases = {
        {"email_port = 465\n", [](const Settings& s) { EXPECT_EQ(s.email_security, "SSL"); }},
        {"email_port = 25\n", [](const Settings& s) { EXPECT_EQ(s.email_security, "none"); }},
        {"email_port = 2525\n", [](const Settings& s) { EXPECT_EQ(s.email_security, "STARTTLS"); }},
        {"email_port = abc\n", [](const Settings& s) { EXPECT_EQ(s.email_port, 587); }},
        {"email_user = a@b\n", [](const Settings& s) { EXPECT_EQ(s.email_from, "a@b"); }},
        {"instance_id = none\n", [](const Settings& s) { EXPECT_EQ(s.instance_id, ""); }},
        {"email_send_sequential = verizon\n",
         [](const Settings& s) { EXPECT_EQ(s.email_send_sequential, "Verizon"); }},
        {"auto_threshold_enabled = yes\n", [](const Settings& s) { EXPECT_TRUE(s.auto_threshold_enabled); }},
        {"tone_format = eia\n", [](const Settings& s) { EXPECT_EQ(s.tone_format, "EIA"); }},
        {"tone_format = ZVEI1\n", [](const Settings& s) { EXPECT_EQ(s.tone_format, "ZVEI1"); }},
        {"email_user = 50%\n", [](const Settings& s) { EXPECT_EQ(s.email_user, ""); }},
        {"email_user = 50%%\n", [](const Settings& s) { EXPECT_EQ(s.email_user, "50%"); }},
        {"email_pwd = c2VjcmV0\n", [](const Settings& s) { EXPECT_EQ(s.email_pwd, "secret"); }},
        {"email_pwd = c2Vj*cmV0\n", [](const Settings& s) { EXPECT_EQ(s.email_pwd, "secret"); }},
        {"email_pwd = c2VjcmV\n", [](const Settings& s) { EXPECT_EQ(s.email_pwd, ""); }},
        {"email_pwd = //79\n", [](const Settings& s) { EXPECT_EQ(s.email_pwd, ""); }},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        c.check(parse(c.extra));
    }
}

TEST(Settings, ThresholdRoundsHalfToEven) {
    for (auto [text, expected] : std::vector<std::pair<std::string, double>>{
             {"2.5", 2}, {"3.5", 4}, {"0.2", 0}, {"299.7", 300}}) {
        auto s = read_settings(util::IniFile::parse(
            "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\naudio_threshold = " + text + "\n"));
        EXPECT_EQ(s.audio_threshold, expected) << text;
    }
}

TEST(Settings, MandatoryKeysMissingOrMalformed) {
    for (const char* text : {"[Section1]\nmp3_bitrate = 32k\naudio_threshold = 300\n",
                             "[Section1]\ntone_offset = x\nmp3_bitrate = 32k\naudio_threshold = 300\n",
                             "[Section1]\ntone_offset = 0\naudio_threshold = 300\n",
                             "[Section1]\ntone_offset = 0\nmp3_bitrate = 32k\n",
                             "[Other]\ntone_offset = 0\n"}) {
        EXPECT_THROW(read_settings(util::IniFile::parse(text)), SettingsError) << text;
    }
}

TEST(Settings, WriteConfigRoundTripKeepsUnmanagedKeysAndIsPrivate) {
    test::TempDir dir;
    dir.write("config.cfg", "[Section1]\n# note\nemail_on_startup = 1\ntone_offset = 0\nmp3_bitrate = 32k\n"
                            "audio_threshold = 300\nauto_threshold_enabled = yes\nemail_pwd = %%%%\n"
                            "instance_id = none\n\n[Other]\nx = 1\n");
    SettingsStore store;
    store.set_path(dir / "config.cfg");
    store.set(load_settings_file(dir / "config.cfg"));
    store.update([](Settings& s) {
        s.email_pwd = "pä ss";
        s.input_device_index.reset();
    });
    store.write_config();

    std::string text = dir.read("config.cfg");
    EXPECT_NE(text.find("email_on_startup = 1\ntone_offset = 0.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("auto_threshold_enabled = True\n"), std::string::npos);
    EXPECT_NE(text.find("update_interval = 14.0\n"), std::string::npos);
    EXPECT_NE(text.find("filter_alpha_slow = 0.0033\n"), std::string::npos);
    EXPECT_NE(text.find("input_device_index = None\n"), std::string::npos);
    EXPECT_NE(text.find("input_device_name = \n"), std::string::npos);
    EXPECT_NE(text.find("instance_id = none\n"), std::string::npos);
    EXPECT_NE(text.find("[Other]\nx = 1\n"), std::string::npos);
    EXPECT_EQ(text.find("# note"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(stat((dir / "config.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    Settings back = load_settings_file(dir / "config.cfg");
    EXPECT_EQ(back.email_pwd, "pä ss");
    EXPECT_EQ(back.input_device_index, 0);
    EXPECT_TRUE(back.auto_threshold_enabled);
}

TEST(Settings, LineBreaksInValuesCannotPlantKeys) {
    // CR, LF and CRLF each followed by text shaped like an entry or a section.
    test::TempDir dir;
    dir.write("config.cfg", kMinimal);
    SettingsStore store;
    store.set_path(dir / "config.cfg");
    store.set(load_settings_file(dir / "config.cfg"));
    store.update([](Settings& s) {
        s.instance_id = "x\rbcc = 1";
        s.email_user = "a\nemail_port = 25";
        s.upload_ftp_remote_path = "p\r\n[Section2]\r\nk = v";
    });
    store.write_config();
    store.write_config();  // the first write's file must read back for the second

    auto ini = util::IniFile::parse(dir.read("config.cfg"));
    EXPECT_EQ(ini.sections(), std::vector<std::string>{"Section1"});
    Settings back = load_settings_file(dir / "config.cfg");
    EXPECT_EQ(back.bcc, 0);
    EXPECT_EQ(back.email_port, 587);
    EXPECT_EQ(back.instance_id, "x\nbcc = 1");
    EXPECT_EQ(back.email_user, "a\nemail_port = 25");
    EXPECT_EQ(back.upload_ftp_remote_path, "p\n[Section2]\nk = v");
}

TEST(Settings, RefusedWritesLeaveFileUnchanged) {
    test::TempDir dir;
    const std::string no_section = "[Other]\nx = 1\n";
    dir.write("a.cfg", no_section);
    SettingsStore store;
    store.set(parse(""));
    store.set_path(dir / "a.cfg");
    EXPECT_ANY_THROW(store.write_config());
    EXPECT_EQ(dir.read("a.cfg"), no_section);
}

// A value read from "50%%" is 50 and a percent sign; saving it must not fail
// and must read back the same.
TEST(Settings, PercentSignsAreWrittenDoubledAndReadBack) {
    test::TempDir dir;
    dir.write("b.cfg", std::string(kMinimal) + "email_user = 50%%\n");
    SettingsStore store;
    store.set_path(dir / "b.cfg");
    store.set(load_settings_file(dir / "b.cfg"));
    EXPECT_EQ(store.get()->email_user, "50%");
    store.update([](Settings& s) { s.upload_file_prefix = "%(x)s %"; });
    store.write_config();
    const std::string text = dir.read("b.cfg");
    EXPECT_NE(text.find("email_user = 50%%\n"), std::string::npos) << text;
    Settings back = load_settings_file(dir / "b.cfg");
    EXPECT_EQ(back.email_user, "50%");
    EXPECT_EQ(back.upload_file_prefix, "%(x)s %");
}

TEST(Text, DecimalsInShortestForm) {
    for (auto [v, text] : std::vector<std::pair<double, std::string>>{
             {14.0, "14.0"}, {-16.0, "-16.0"}, {0.0033, "0.0033"}, {0.1 + 0.2, "0.30000000000000004"},
             {1e-05, "1e-05"}, {1e16, "1e+16"}, {123456.5, "123456.5"}, {0.0, "0.0"}}) {
        EXPECT_EQ(util::format_decimal(v), text);
    }
}

}  // namespace
}  // namespace hk::app

/*
 * Checks read_mqtt_config, which gives a config only for an MQTT section with a non-empty server,
 * filling defaults for unset keys and replacing invalid values. Also checks mqtt_slug, which turns
 * free text into a lower-case topic level or identifier.
 */
#include <gtest/gtest.h>

#include "deliver/mqtt_sink.h"
#include "util/ini_file.h"

namespace hk::deliver {
namespace {

TEST(MqttConfig, SectionWithDefaultsAndWithEverySetting) {
    // A file without an MQTT section, or with an empty server, must give no config.
    EXPECT_FALSE(read_mqtt_config(util::IniFile::parse("[Section1]\nx = 1\n")));
    EXPECT_FALSE(read_mqtt_config(util::IniFile::parse("[MQTT]\nserver =\n")));

    auto defaults = read_mqtt_config(util::IniFile::parse("[MQTT]\nserver = broker.local\n"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->port, 1883);
    EXPECT_FALSE(defaults->tls);
    EXPECT_EQ(defaults->topic_prefix, "harkwell");
    EXPECT_TRUE(defaults->discovery);

    // tls = 1 and discovery = 0 are read as booleans. The password keeps its inner space because
    // the value runs to the end of the line.
    auto all =
        read_mqtt_config(util::IniFile::parse("[MQTT]\nserver = 10.0.0.5\nport = 8883\nusername = "
                                              "hk\npassword = p w\ntls = 1\ntopic_prefix = "
                                              "site/radio\ndiscovery = 0\n"));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->port, 8883);
    EXPECT_EQ(all->username, "hk");
    EXPECT_EQ(all->password, "p w");
    EXPECT_TRUE(all->tls);
    EXPECT_EQ(all->topic_prefix, "site/radio");
    EXPECT_FALSE(all->discovery);

    // A port out of range and a prefix with wildcards fall back to the defaults.
    auto odd = read_mqtt_config(
        util::IniFile::parse("[MQTT]\nserver = b\nport = 70000\ntopic_prefix = a/#\n"));
    // Only the invalid keys are replaced: the config is still returned with its server, port 70000
    // becomes 1883, and the '#' prefix becomes "harkwell".
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->port, 1883);
    EXPECT_EQ(odd->topic_prefix, "harkwell");
}

TEST(MqttConfig, SlugsAreSafeTopicLevelsAndIds) {
    // Letters are lowered, and each run of other characters becomes one underscore: "Engine #7 /
    // Medic+2" gives "engine_7_medic_2". Underscores and digits are kept, and blank text gives
    // "none".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Station 1", "station_1"},
        {"Engine #7 / Medic+2", "engine_7_medic_2"},
        {"  ", "none"},
        {"UNKNOWN_853_960", "unknown_853_960"},
        {"Hall 1", "hall_1"}};
    for (const auto& [text, slug] : cases) EXPECT_EQ(mqtt_slug(text), slug) << text;
}

}  // namespace
}  // namespace hk::deliver

/*
 * Checks Levels in three parts: the mapping of raw audio levels onto a 0–100 GUI scale, a
 * noise-floor filter that follows those scaled levels, and the automatic threshold derived from
 * the floor. Changes to that threshold are emitted as update_auto_threshold events, and
 * squelch_value and squelch_level read it back. The fixture wires a Runtime to a fake clock, one
 * pool task and a recording emitter, and switches the automatic threshold on before each test.
 */
#include "detect/levels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fakes/fake_clock.h"
#include "fakes/recording_emitter.h"

namespace hk::detect {
namespace {

TEST(Levels, GuiLevelScale) {
    // The values fit 100·log(level)/log(32768). For example, 100 gives 100·2/4.515 ≈ 44.3. Levels
    // of 1 or less, including negatives, give 0, and 32768 gives 100.
    const std::pair<double, double> cases[] = {{0, 0},       {1, 0},        {10, 22.1},   {100, 44.3},
                                               {1000, 66.4}, {10000, 88.6}, {32768, 100}, {-5, 0}};
    for (auto [level, scaled] : cases) {
        EXPECT_NEAR(Levels::gui_level(level), scaled, 0.05) << level;
    }
}

class LevelsTest : public ::testing::Test {
protected:
    // rt is built from clock and pool, which are declared before it. levels is declared last
    // because it is built from rt.
    LevelsTest() : rt(clock, pool), levels(rt) {
        rt.emitter = &emitter;
        rt.settings.update([](app::Settings& s) { s.auto_threshold_enabled = true; });
    }
    // A level whose scaled value is `g`.
    static double level_for(double g) { return std::pow(32768.0, g / 100.0); }

    test::FakeClock clock;
    app::TaskPool pool{1};
    app::Runtime rt;
    test::RecordingEmitter emitter;
    Levels levels;
};

TEST_F(LevelsTest, FloorFollowsFallsFastAndRisesSlowly) {
    struct Case {
        double floor, scaled, new_floor;
        int threshold;
    };
    // Rises move the floor by 0.0033 of the gap: 20 + 0.0033·(80−20) = 20.198. Falls move it by
    // 0.9 of the gap: 50 + 0.9·(10−50) = 14. The expected thresholds fit floor + 10 truncated and
    // capped at 100: 20.198 gives 30, 14 gives 24, and 99.0033 gives 100.
    const Case cases[] = {{20, 80, 20.198, 30}, {50, 10, 14, 24}, {99, 100, 99.0033, 100}};
    for (const auto& c : cases) {
        levels.set_noise_floor(c.floor);
        levels.update_noise_floor_filter(level_for(c.scaled));
        EXPECT_NEAR(*levels.noise_floor(), c.new_floor, 1e-6);
        EXPECT_EQ(levels.get_auto_threshold(), c.threshold);
    }
    // Switched off: no threshold, the floor is frozen, and resumes from there.
    rt.settings.update([](app::Settings& s) { s.auto_threshold_enabled = false; });
    // A raw level of 1 scales to 0 and would pull the floor down hard. While the threshold is off,
    // the floor must stay where it was.
    levels.update_noise_floor_filter(1);
    EXPECT_EQ(levels.get_auto_threshold(), std::nullopt);
    rt.settings.update([](app::Settings& s) { s.auto_threshold_enabled = true; });
    EXPECT_NEAR(*levels.noise_floor(), 99.0033, 1e-6);
}

TEST_F(LevelsTest, FirstFrameSetsFloorAndChangesOfTwoAreEmitted) {
    EXPECT_EQ(levels.get_auto_threshold(), std::nullopt);
    // With no floor yet, the first frame sets the floor straight to its scaled value, without
    // filtering, and emits nothing.
    levels.update_noise_floor_filter(level_for(20));
    EXPECT_NEAR(*levels.noise_floor(), 20, 1e-9);
    EXPECT_TRUE(emitter.events().empty());

    // The first threshold is emitted; moves of one point are not, of two are.
    levels.update_noise_floor_filter(level_for(20));
    levels.set_noise_floor(21.5);
    levels.update_noise_floor_filter(level_for(21.5));
    levels.set_noise_floor(22.0);
    levels.update_noise_floor_filter(level_for(22.0));
    EXPECT_EQ(emitter.events(), (std::vector<test::RecordingEmitter::Event>{
                                    {"update_auto_threshold", R"({"threshold": 30})"},
                                    {"update_auto_threshold", R"({"threshold": 32})"}}));
    EXPECT_EQ(levels.last_auto_threshold_sent(), 32);
}

TEST_F(LevelsTest, SquelchValueAndSlider) {
    rt.settings.update([](app::Settings& s) {
        s.audio_threshold = 300;
        s.audio_threshold_integral = true;
    });
    // No floor yet: the fixed threshold is served.
    EXPECT_EQ(levels.squelch_value(), "300");
    levels.set_noise_floor(20.7);
    // A floor of 20.7 gives 30, not 31, so the threshold is truncated rather than rounded.
    EXPECT_EQ(levels.squelch_value(), "30");
    EXPECT_EQ(levels.squelch_level(), 30);

    // With the automatic threshold on the slider changes nothing.
    levels.set_squelch(55, true);
    EXPECT_EQ(rt.settings.get()->audio_threshold, 300);
    rt.settings.update([](app::Settings& s) { s.auto_threshold_enabled = false; });
    EXPECT_EQ(levels.squelch_value(), "300");
}

}  // namespace
}  // namespace hk::detect

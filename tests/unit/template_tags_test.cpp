/*
 * Table tests for template tags: [d] becomes the description, [t] the local time as HH:MM:SS on
 * MM/DD/YY, and [mp3]/[wav] the recording's file name with its extension swapped. The command form
 * cleans only the substituted values for shell use and leaves the template's own text alone.
 */
#include "detect/template_tags.h"

#include <gtest/gtest.h>

#include "fakes/local_time.h"

namespace hk::detect {
namespace {

TEST(TemplateTags, Table) {
    const double t = test::local_time(2025, 3, 7, 14, 5, 9);
    struct Case {
        std::string text, description;
        std::optional<double> time;
        std::string file, expected;
    };
    // Unknown or differently cased tags such as [D] and [x] stay as written. Without a time, [t]
    // stays literal; with an empty file name, [mp3] stays. A file whose extension is neither .mp3
    // nor .wav is used unchanged for both tags. [d] is replaced before [t], so a [t] inside the
    // description is expanded too.
    std::vector<Case> cases = {
        {"", "Station 1", t, "x.wav", ""},
        {"no tags", "Station 1", t, "x.wav", "no tags"},
        {"[d] Page Received at [t]", "Station 1", t, "", "Station 1 Page Received at 14:05:09 on 03/07/25"},
        {"[d] at [t] [mp3]", "S", std::nullopt, "", "S at [t] [mp3]"},
        {"[mp3]|[wav]", "S", t, "Station_1_2025_03_07_14_05_09.wav",
         "Station_1_2025_03_07_14_05_09.mp3|Station_1_2025_03_07_14_05_09.wav"},
        {"[mp3]|[wav]", "S", t, "a.mp3", "a.mp3|a.wav"},
        {"[mp3]|[wav]", "S", t, "a.ogg", "a.ogg|a.ogg"},
        {"[D] [x] [d][d]", "S", t, "", "[D] [x] SS"},
        {"[d]", "has [t] inside", t, "", "has 14:05:09 on 03/07/25 inside"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_template_tags(c.text, c.description, c.time, c.file), c.expected) << c.text;
    }
}

TEST(TemplateTags, CommandFormCleansValuesOnly) {
    // The quotes come from the template and stay. The value's backtick, ';', '$', '(', ')' and '&'
    // each become '_', while the path's '.' and '/' are kept.
    EXPECT_EQ(apply_command_template_tags("echo '[d]' ; play \"[wav]\"", "Bad`name;$(x) & more", std::nullopt,
                                          "./audio/a.wav"),
              "echo 'Bad_name___x_ _ more' ; play \"./audio/a.wav\"");
    // Every listed character, newline and carriage return included, becomes '_'; spaces are kept.
    EXPECT_EQ(clean_for_shell("a'b\"c\\d%e^f#g|h<i>j\nk\rl m"), "a_b_c_d_e_f_g_h_i_j_k_l m");
}

}  // namespace
}  // namespace hk::detect

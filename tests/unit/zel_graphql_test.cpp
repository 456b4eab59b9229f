/*
 * Tests the pure text builders behind Zel requests: the GraphQL string escape, the two UTC date
 * formats, the exact text of each query and mutation, and the log form of a query, which replaces
 * the audio with its length. No service or runtime is involved; every expectation is an exact
 * string.
 */
#include "deliver/zel_graphql.h"

#include <gtest/gtest.h>

namespace hk::deliver {
namespace {

constexpr double k2025_03_07_19_05_09 = 1741374309.0;

TEST(ZelGraphql, EscapeDoublesBackslashesThenEscapesQuotes) {
    struct Row {
        std::optional<std::string_view> in;
        std::string out;
    };
    // No value and an empty string both give an empty result; plain text passes unchanged.
    const Row rows[] = {
        {std::nullopt, ""},
        {"", ""},
        {"Station 9", "Station 9"},
        {R"(say "go")", R"(say \"go\")"},
        {R"(C:\tones)", R"(C:\\tones)"},
        {R"(\")", R"(\\\")"},  // the backslash is doubled first, so the quote stays escaped
    };
    for (const auto& row : rows) {
        EXPECT_EQ(zel_graphql_escape_string(row.in), row.out) << (row.in ? *row.in : "(none)");
    }
}

TEST(ZelGraphql, DatesAreUtc) {
    // The received date drops the fraction without rounding, so 0.999 seconds stays in the same
    // second.
    EXPECT_EQ(zel_received_date(k2025_03_07_19_05_09 + 0.999), "2025-03-07T19:05:09Z");
    // Milliseconds are cut, not rounded: .1239 gives .123, and .9999 gives .999 instead of rolling
    // into the next second.
    EXPECT_EQ(zel_iso_create_date_utc(k2025_03_07_19_05_09 + 0.1239),
              "2025-03-07T19:05:09.123+00:00");
    EXPECT_EQ(zel_iso_create_date_utc(k2025_03_07_19_05_09 + 0.9999),
              "2025-03-07T19:05:09.999+00:00");
    EXPECT_EQ(zel_iso_create_date_utc(k2025_03_07_19_05_09), "2025-03-07T19:05:09.000+00:00");
}

TEST(ZelGraphql, OperationTexts) {
    struct Row {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Fields in order: subscriber id, name, two-tone flag, A tone, B tone, long tone, create date;
    // the tone lengths, tolerance and timing values in the expected text are filled in by the
    // builder, not taken from this struct.
    UnknownPagerGroup ab{42, "1000 - 1480 ab tone Autodetected", true, 1000, 1480,
                         0,  "2025-03-07T19:05:09.123+00:00"};
    // The long-tone form leaves out the atone and btone members entirely and sends longtonelength
    // 6.
    UnknownPagerGroup longtone{7, "1500 - long tone Autodetected", false, 0, 0, 1500, "D"};
    const Row rows[] = {
        {"synchronisation", zel_sync_query(),
         "query { getMutualPagerGroupsList { _id subscriberId name type tone_tolerance gaplength "
         "ignore_after "
         "record_delay record_seconds release_time playback_during_record post_email_command "
         "alert_command "
         "atone btone atonelength btonelength longtone longtonelength createDate }, "
         "getHKWSetting(keySetting: \"pollingSeconds\") { keySetting keyValue } }"},
        {"subscriber", zel_subscriber_query(), "query { getSubscriberAPIKey { subscriberId } }"},
        {"pre-alert", zel_prealert_mutation("2025-03-07T19:05:09Z", "g\"1"),
         "mutation { addAlert(hkwReceivedDate: \"2025-03-07T19:05:09Z\", pagerGroup: [\"g\\\"1\"]) "
         "{ _id textAlert pagerGroup subscriberId } }"},
        {"audio with pre-alert",
         zel_audio_alert_mutation("p1", "2025-03-07T19:05:09Z", "g1", "QUJD"),
         "mutation { addAlert(_id: \"p1\", hkwReceivedDate: \"2025-03-07T19:05:09Z\", pagerGroup: "
         "[\"g1\"], "
         "audio: \"QUJD\") { _id textAlert pagerGroup audioUrl subscriberId } }"},
        {"audio without pre-alert",
         zel_audio_alert_mutation("", "2025-03-07T19:05:09Z", "g1", "QUJD"),
         "mutation { addAlert(hkwReceivedDate: \"2025-03-07T19:05:09Z\", pagerGroup: [\"g1\"], "
         "audio: \"QUJD\") { _id textAlert pagerGroup audioUrl subscriberId } }"},
        {"two-tone pager group", zel_build_save_pager_group_mutation_unknown(ab),
         "mutation { savePagerGroup(input: {type: \"ab tone\", atone: 1000, atonelength: 0.6, "
         "btone: 1480, "
         "btonelength: 1.5, subscriberId: 42, name: \"1000 - 1480 ab tone Autodetected\", "
         "tone_tolerance: "
         "0.02, gaplength: 0, ignore_after: 60, record_delay: 2, record_seconds: 15, release_time: "
         "3, "
         "playback_during_record: 0, authorSubscriberId: 42, isActive: true, isSharedPagerGroup: "
         "false, "
         "createDate: \"2025-03-07T19:05:09.123+00:00\", Subscribers: [42]}) { _id name } }"},
        {"long-tone pager group", zel_build_save_pager_group_mutation_unknown(longtone),
         "mutation { savePagerGroup(input: {type: \"longTone\", longtone: 1500, longtonelength: 6, "
         "subscriberId: 7, name: \"1500 - long tone Autodetected\", tone_tolerance: 0.02, "
         "gaplength: 0, "
         "ignore_after: 60, record_delay: 2, record_seconds: 15, release_time: 3, "
         "playback_during_record: 0, "
         "authorSubscriberId: 7, isActive: true, isSharedPagerGroup: false, createDate: \"D\", "
         "Subscribers: [7]}) { _id name } }"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.text, row.expected) << row.what;
}

// A 4000-character audio argument is logged as its length; a query with no audio is logged
// unchanged.
TEST(ZelGraphql, LoggedQueryShowsTheAudioLengthOnly) {
    const std::string audio(4000, 'A');
    const std::string query = zel_audio_alert_mutation("p1", "2025-03-07T19:05:09Z", "g1", audio);
    EXPECT_EQ(
        zel_query_for_log(query),
        "mutation { addAlert(_id: \"p1\", hkwReceivedDate: \"2025-03-07T19:05:09Z\", pagerGroup: "
        "[\"g1\"], audio: \"<4000 characters of Base64>\") { _id textAlert pagerGroup audioUrl "
        "subscriberId } }");
    EXPECT_EQ(zel_query_for_log(zel_subscriber_query()), zel_subscriber_query());
}

}  // namespace
}  // namespace hk::deliver

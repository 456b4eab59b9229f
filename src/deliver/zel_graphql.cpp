/*
 * Builds the one-line GraphQL texts sent to the Zel service and the date strings they carry.
 * String values go through zel_graphql_escape_string and are put in double quotes by gql_string,
 * while numbers are formatted bare. Dates come from utc, which floors epoch seconds and converts
 * them with gmtime_r, and from format_tm, which applies strftime. zel_query_for_log reads the
 * output of zel_audio_alert_mutation and finds the audio value by the same kAudioArgument prefix
 * that the mutation writes.
 */
#include "deliver/zel_graphql.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "util/text.h"

namespace hk::deliver {

namespace {

// The opening of the audio value. zel_audio_alert_mutation writes it and zel_query_for_log
// searches for it, so the two stay in step only while both use this constant.
constexpr std::string_view kAudioArgument = "audio: \"";

// Flooring comes before the conversion, so 1.9 and 1.2 both give second 1, and -0.5 gives second
// -1 rather than 0; the floored value is also handed back through `whole`.
std::tm utc(double epoch_seconds, double& whole) {
    whole = std::floor(epoch_seconds);
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// strftime returns 0 when the result would not fit in 64 bytes, and that gives an empty string
// here; the formats used produce about 20 characters.
std::string format_tm(const std::tm& tm, const char* format) {
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string gql_string(std::string_view value) {
    return "\"" + zel_graphql_escape_string(value) + "\"";
}

}  // namespace

// Backslashes are doubled before quotes are escaped. In the other order the backslash added for a
// quote would be doubled too, so a"b would come out as a\\"b instead of a\"b.
std::string zel_graphql_escape_string(std::optional<std::string_view> value) {
    if (!value) return "";
    std::string out = util::replace_all(std::string(*value), "\\", "\\\\");
    return util::replace_all(std::move(out), "\"", "\\\"");
}

std::string zel_iso_create_date_utc(double epoch_seconds) {
    // Whole microseconds first, as clocks give them; then the milliseconds are
    // cut, not rounded.
    const long long micros = std::llround(epoch_seconds * 1e6);
    // Integer division truncates toward zero, so before the epoch the remainder is negative and
    // one second is borrowed: -0.25 s gives micros -250000, then seconds -1 and rest 750000,
    // printed as 23:59:59.750.
    long long seconds = micros / 1'000'000;
    long long rest = micros % 1'000'000;
    if (rest < 0) {
        rest += 1'000'000;
        --seconds;
    }
    double whole = 0;
    std::tm tm = utc(static_cast<double>(seconds), whole);
    // Integer division drops the digits below a millisecond, so a rest of 123999 µs prints as
    // .123.
    return fmt::format("{}.{:03d}+00:00", format_tm(tm, "%Y-%m-%dT%H:%M:%S"), rest / 1000);
}

// The fraction is floored away, not rounded: an alert_time of 9.9 seconds past a minute prints as
// :09Z.
std::string zel_received_date(double alert_time) {
    double whole = 0;
    return format_tm(utc(alert_time, whole), "%Y-%m-%dT%H:%M:%SZ");
}

std::string zel_sync_query() {
    return "query { getMutualPagerGroupsList { _id subscriberId name type tone_tolerance gaplength "
           "ignore_after record_delay record_seconds release_time playback_during_record "
           "post_email_command alert_command atone btone atonelength btonelength longtone "
           "longtonelength createDate }, getHKWSetting(keySetting: \"pollingSeconds\") { "
           "keySetting "
           "keyValue } }";
}

std::string zel_subscriber_query() {
    return "query { getSubscriberAPIKey { subscriberId } }";
}

std::string zel_prealert_mutation(const std::string& received_date,
                                  const std::string& pager_group) {
    return fmt::format(
        "mutation {{ addAlert(hkwReceivedDate: {}, pagerGroup: [{}]) {{ _id textAlert pagerGroup "
        "subscriberId }} }}",
        gql_string(received_date), gql_string(pager_group));
}

std::string zel_audio_alert_mutation(const std::string& prealert_id,
                                     const std::string& received_date,
                                     const std::string& pager_group,
                                     const std::string& audio_base64) {
    // An empty id leaves out the _id argument entirely; otherwise `_id: "...", ` comes just before
    // hkwReceivedDate.
    std::string id = prealert_id.empty() ? "" : "_id: " + gql_string(prealert_id) + ", ";
    // kAudioArgument supplies only the opening quote of the audio value; the literal \" after it
    // in the format closes the value.
    return fmt::format(
        "mutation {{ addAlert({}hkwReceivedDate: {}, pagerGroup: [{}], {}{}\") {{ _id textAlert "
        "pagerGroup audioUrl subscriberId }} }}",
        id, gql_string(received_date), gql_string(pager_group), kAudioArgument,
        zel_graphql_escape_string(audio_base64));
}

std::string zel_build_save_pager_group_mutation_unknown(const UnknownPagerGroup& g) {
    // The lengths are fixed: 0.6 and 1.5 for an AB group and 6 for a long-tone group.
    // subscriber_id fills three places: subscriberId, authorSubscriberId and the only entry of
    // Subscribers.
    std::string tones =
        g.two_tone
            ? fmt::format(
                  "type: \"ab tone\", atone: {}, atonelength: 0.6, btone: {}, btonelength: 1.5",
                  g.atone, g.btone)
            : fmt::format("type: \"longTone\", longtone: {}, longtonelength: 6", g.longtone);
    return fmt::format(
        "mutation {{ savePagerGroup(input: {{{}, subscriberId: {}, name: {}, tone_tolerance: 0.02, "
        "gaplength: 0, ignore_after: 60, record_delay: 2, record_seconds: 15, release_time: 3, "
        "playback_during_record: 0, authorSubscriberId: {}, isActive: true, isSharedPagerGroup: "
        "false, "
        "createDate: {}, Subscribers: [{}]}}) {{ _id name }} }}",
        tones, g.subscriber_id, gql_string(g.name), g.subscriber_id, gql_string(g.create_date),
        g.subscriber_id);
}

std::string zel_query_for_log(std::string_view query) {
    auto start = query.find(kAudioArgument);
    if (start == std::string_view::npos) return std::string(query);
    start += kAudioArgument.size();
    // Base64 holds neither quotes nor backslashes: the next quote ends the value.
    auto end = query.find('"', start);
    // With no closing quote the rest of the query is counted as the value. For example, audio:
    // "QUJD") becomes audio: "<4 characters of Base64>").
    if (end == std::string_view::npos) end = query.size();
    return fmt::format("{}<{} characters of Base64>{}", query.substr(0, start), end - start,
                       query.substr(end));
}

}  // namespace hk::deliver

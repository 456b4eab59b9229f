#pragma once

// The GraphQL texts sent to the Zel service, built by pure functions: each
// operation is one line, strings in double quotes, numbers bare.

#include <optional>
#include <string>
#include <string_view>

namespace hk::deliver {

// Each backslash doubled, then each double quote preceded by a backslash; no
// value gives the empty text.
std::string zel_graphql_escape_string(std::optional<std::string_view> value);

// "2025-03-07T19:05:09.123+00:00": UTC, milliseconds truncated.
std::string zel_iso_create_date_utc(double epoch_seconds);

// hkwReceivedDate: "2025-03-07T19:05:09Z", UTC, whole seconds.
std::string zel_received_date(double alert_time);

// Tone-set synchronisation: the pager groups and the polling period.
std::string zel_sync_query();

std::string zel_subscriber_query();

std::string zel_prealert_mutation(const std::string& received_date, const std::string& pager_group);

// The audio alert; `prealert_id` empty sends it without a pre-alert link.
std::string zel_audio_alert_mutation(const std::string& prealert_id,
                                     const std::string& received_date,
                                     const std::string& pager_group,
                                     const std::string& audio_base64);

struct UnknownPagerGroup {
    long long subscriber_id = 0;
    std::string name;
    bool two_tone = true;
    long long atone = 0;  // rounded frequencies
    long long btone = 0;
    long long longtone = 0;
    std::string create_date;  // zel_iso_create_date_utc
};

// savePagerGroup for a pager group made from an unknown tone.
std::string zel_build_save_pager_group_mutation_unknown(const UnknownPagerGroup& group);

// A query as the log shows it: the audio value replaced by its length, so a
// failed audio alert does not copy the whole recording into the log.
std::string zel_query_for_log(std::string_view query);

}  // namespace hk::deliver

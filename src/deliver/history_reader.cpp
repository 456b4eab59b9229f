/*
 * Builds the JSON that the history routes return, reading the alerts, pages and deliveries tables
 * on a new read-only SQLite connection for each call. list and alert select alert rows with the
 * same column list. alert_from_row then nests each alert's pages, and each page's deliveries,
 * under it through further queries on the same connection while the outer statement is still
 * stepping. Optional columns that are NULL come out as JSON null.
 */
#include "deliver/history_reader.h"

#include <algorithm>

#include "deliver/sqlite_db.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

using app::Json;

// An absent value becomes JSON null rather than being left out, so the object keys are the same
// for every row.
Json optional_number(const std::optional<double>& v) {
    return v ? Json(*v) : Json();
}
Json optional_text(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json();
}

std::string time_text(double t) {
    return util::format_local_time(t, "%H:%M:%S on %m/%d/%y");
}

Json deliveries_of(SqliteDb& db, std::int64_t page) {
    // Deliveries queued at the same time keep row-id order, which is the order they were inserted.
    auto q = db.prepare(
        "SELECT channel, kind, target, state, reason, attempts, queued, done FROM deliveries WHERE "
        "page_id = ?1 "
        "ORDER BY queued, id");
    q.bind(1, page);
    Json out = Json::array();
    while (q.step()) {
        out.push_back({{"channel", q.column_text(0)},
                       {"kind", optional_text(q.column_optional_text(1))},
                       {"target", optional_text(q.column_optional_text(2))},
                       {"state", q.column_text(3)},
                       {"reason", optional_text(q.column_optional_text(4))},
                       {"attempts", q.is_null(5) ? Json() : Json(q.column_int(5))},
                       {"queued", q.column_double(6)},
                       {"done", optional_number(q.column_optional_double(7))}});
    }
    return out;
}

Json pages_of(SqliteDb& db, std::int64_t alert) {
    auto q = db.prepare(
        "SELECT id, description, alert_time, tone_kind, tone_end, detected, command_started, mp3, "
        "mp3_ready, wav "
        "FROM pages WHERE alert_id = ?1 ORDER BY alert_time, id");
    q.bind(1, alert);
    Json out = Json::array();
    while (q.step()) {
        // The recording URL is the stored mp3 name under /audio/; a page without an mp3 gets null
        // for both fields.
        auto mp3 = q.column_optional_text(7);
        // A page's alert_time is its handling time; it appears both as time and as handled in the
        // timeline.
        double handled = q.column_double(2);
        out.push_back({{"description", q.column_text(1)},
                       {"time", handled},
                       {"time_text", time_text(handled)},
                       {"tone_kind", optional_text(q.column_optional_text(3))},
                       {"recording", optional_text(mp3)},
                       {"recording_url", mp3 ? Json("/audio/" + *mp3) : Json()},
                       {"wav", optional_text(q.column_optional_text(9))},
                       {"timeline",
                        {{"tone_end", optional_number(q.column_optional_double(4))},
                         {"detected", optional_number(q.column_optional_double(5))},
                         {"handled", handled},
                         {"command_started", optional_number(q.column_optional_double(6))},
                         {"mp3_ready", optional_number(q.column_optional_double(8))}}},
                       {"deliveries", deliveries_of(db, q.column_int(0))}});
    }
    return out;
}

constexpr const char* kAlertColumns =
    "SELECT id, description, started, created, recording_started, recording_ended, "
    "recording_state, duration "
    "FROM alerts";

Json alert_from_row(SqliteDb& db, SqliteStatement& q) {
    std::int64_t id = q.column_int(0);
    double started = q.column_double(2);
    Json pages = pages_of(db, id);
    Json recording_url;
    // The alert's recording URL is taken from its earliest page, since pages_of sorts by
    // alert_time; an alert with no pages gets null.
    if (!pages.empty()) recording_url = pages.front()["recording_url"];
    // A NULL recording_state means the recording is still running, and it is reported as
    // "recording".
    auto state = q.column_optional_text(6);
    return {{"id", id},
            {"description", q.column_text(1)},
            {"time", started},
            {"time_text", time_text(started)},
            {"recording",
             {{"state", state ? *state : std::string("recording")},
              {"started", optional_number(q.column_optional_double(4))},
              {"ended", optional_number(q.column_optional_double(5))},
              {"duration", optional_number(q.column_optional_double(7))}}},
            {"recording_url", recording_url},
            {"pages", pages}};
}

}  // namespace

Json HistoryReader::list(const HistoryQuery& query) const {
    Json out = Json::array();
    std::error_code ec;
    // A database that does not exist yet means no alerts, and the file is not opened at all.
    if (!std::filesystem::exists(path_, ec)) return out;
    SqliteDb db(path_, SqliteDb::Mode::ReadOnly);
    // "WHERE 1" lets every filter be appended as " AND ...", whichever of them are present.
    std::string sql = std::string(kAlertColumns) + " WHERE 1";
    if (!query.tone_set.empty()) {
        sql +=
            " AND EXISTS (SELECT 1 FROM pages p WHERE p.alert_id = alerts.id AND p.description = "
            "?1)";
    }
    if (query.since) sql += " AND started >= ?2";
    if (query.until) sql += " AND started < ?3";
    sql += " ORDER BY started DESC, id DESC LIMIT ?4";
    auto q = db.prepare(sql);
    if (!query.tone_set.empty()) q.bind(1, query.tone_set);
    if (query.since) q.bind(2, *query.since);
    if (query.until) q.bind(3, *query.until);
    // The limit is clamped here as well: 0 becomes 1 and 1000 becomes 500.
    q.bind(4, static_cast<std::int64_t>(std::clamp(query.limit, 1, kMaxLimit)));
    while (q.step()) out.push_back(alert_from_row(db, q));
    return out;
}

std::optional<Json> HistoryReader::alert(std::int64_t id) const {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return std::nullopt;
    SqliteDb db(path_, SqliteDb::Mode::ReadOnly);
    auto q = db.prepare(std::string(kAlertColumns) + " WHERE id = ?1");
    q.bind(1, id);
    // No row with that id gives nothing rather than an error.
    if (!q.step()) return std::nullopt;
    return alert_from_row(db, q);
}

}  // namespace hk::deliver

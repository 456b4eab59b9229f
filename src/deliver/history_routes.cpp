/*
 * Serves the alert history over HTTP. The list route turns its query string into a HistoryQuery
 * and rejects bad values with 400. The detail route looks up one alert by id. Both use one shared
 * HistoryReader, and any exception it throws becomes a logged 503 instead of leaving the handler.
 */
#include "deliver/history_routes.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <tuple>

#include "app/http_json.h"
#include "app/log.h"
#include "app/runtime.h"
#include "deliver/history_reader.h"
#include "util/text.h"

namespace hk::deliver {

namespace {

using app::HttpRequest;
using app::HttpResponse;
using app::json_response;

HttpResponse error(int status, const std::string& message) {
    return json_response({{"status", "error"}, {"message", message}}, status);
}

// The exception text goes only to the log; the client sees a fixed message.
HttpResponse unavailable(const std::exception& e) {
    LOG_WARNING("Alert history could not be read: {}", e.what());
    return error(503, "Alert history unavailable");
}

}  // namespace

std::optional<double> parse_history_time(const std::string& text, bool end_of_day) {
    std::string t = util::trim(text);
    if (t.empty()) return std::nullopt;
    // Text with no '-', or starting with '-', is read as epoch seconds: "-5" is five seconds
    // before the epoch, and "12.5" keeps its fraction.
    if (t.find('-') == std::string::npos || t.front() == '-') {
        auto n = util::parse_double(t);
        if (!n || !std::isfinite(*n)) return std::nullopt;
        return *n;
    }
    std::tm tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char sep = 0;
    int used = 0;
    // Each %n records how far parsing got, so used ends at the last part matched. A 10-character
    // date gives 3 fields and used 10; adding " 08:30" gives 6 and 16; adding ":15" gives 7 and
    // 19. The %c separator counts as a field.
    int fields = std::sscanf(t.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &year, &month, &day,
                             &used, &sep, &hour, &minute, &used, &second, &used);
    const bool date_only = fields == 3;
    // used must cover the whole text, so trailing characters are rejected; the field count rejects
    // partial times.
    if (!(fields == 3 || fields == 6 || fields == 7) || used != static_cast<int>(t.size()))
        return std::nullopt;
    if (!date_only && sep != 'T' && sep != ' ') return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        hour < 0 || minute < 0 || second < 0) {
        return std::nullopt;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    // mktime moves a day past the end of a month into the next month, so an end-of-day date names
    // the following midnight.
    tm.tm_mday = day + (date_only && end_of_day ? 1 : 0);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // With -1, mktime works out whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(when);
}

void register_history_routes(app::Runtime& rt, std::shared_ptr<const HistoryReader> reader) {
    rt.routes.add("GET", "/api/history", "history", [reader](const HttpRequest& req) {
        HistoryQuery query;
        query.tone_set = req.query_param("tone_set").value_or("");
        // until takes the end of its day, so until=DATE includes that whole day, while since=DATE
        // starts at its midnight.
        for (auto [name, field, end_of_day] :
             {std::tuple{"since", &query.since, false}, std::tuple{"until", &query.until, true}}) {
            auto text = req.query_param(name);
            // A blank parameter counts as absent, not as an error.
            if (!text || util::trim(*text).empty()) continue;
            *field = parse_history_time(*text, end_of_day);
            if (!*field)
                return error(400, fmt::format("{} must be a date (YYYY-MM-DD), a date and time or "
                                              "seconds since the epoch",
                                              name));
        }
        if (auto limit = req.query_param("limit"); limit && !util::trim(*limit).empty()) {
            auto n = util::parse_int(util::trim(*limit));
            if (!n || *n < 1 || *n > HistoryReader::kMaxLimit) {
                return error(400, fmt::format("limit must be a whole number from 1 to {}",
                                              HistoryReader::kMaxLimit));
            }
            query.limit = static_cast<int>(*n);
        }
        try {
            app::Json alerts = reader->list(query);
            std::size_t count = alerts.size();
            return json_response({{"alerts", std::move(alerts)}, {"count", count}});
        } catch (const std::exception& e) {
            return unavailable(e);
        }
    });

    rt.routes.add("GET", "/api/history/<path:id>", "history_alert",
                  [reader](const HttpRequest& req) {
                      auto id = util::parse_int(req.path_params.at("id"));
                      // A non-numeric or non-positive id gets the same answer as an unknown one.
                      if (!id || *id < 1) return error(404, "No such alert");
                      try {
                          auto alert = reader->alert(*id);
                          if (!alert) return error(404, "No such alert");
                          return json_response(*alert);
                      } catch (const std::exception& e) {
                          return unavailable(e);
                      }
                  });
}

}  // namespace hk::deliver

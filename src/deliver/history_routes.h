#pragma once

// GET /api/history (newest first; query tone_set, since, until, limit) and
// GET /api/history/<id> (one alert with its pages and deliveries).

#include <memory>
#include <optional>
#include <string>

namespace hk::app {
struct Runtime;
}

namespace hk::deliver {

class HistoryReader;

void register_history_routes(app::Runtime& rt, std::shared_ptr<const HistoryReader> reader);

// A time of a history query: seconds since the epoch, or a local date
// "YYYY-MM-DD" or date and time "YYYY-MM-DD HH:MM[:SS]" (also with "T").
// A date alone names its midnight, or the next midnight when `end_of_day`.
std::optional<double> parse_history_time(const std::string& text, bool end_of_day);

}  // namespace hk::deliver

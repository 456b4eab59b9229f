#pragma once

// Reads the alert history for the web routes, on a read-only connection of
// each call's own (WAL lets it read while the writer writes).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/http_json.h"

namespace hk::deliver {

struct HistoryQuery {
    std::string tone_set;         // alerts with a page of this tone set; empty: all
    std::optional<double> since;  // first page handled at or after
    std::optional<double> until;  // first page handled before
    int limit = 50;
};

class HistoryReader {
  public:
    static constexpr int kMaxLimit = 500;

    explicit HistoryReader(std::filesystem::path path) : path_(std::move(path)) {}

    // Alerts newest first, each with its pages and their deliveries. Throws
    // when the database cannot be read; no database yet gives no alerts.
    app::Json list(const HistoryQuery& query) const;
    // One alert, or nothing when there is none with that id.
    std::optional<app::Json> alert(std::int64_t id) const;

  private:
    std::filesystem::path path_;
};

}  // namespace hk::deliver

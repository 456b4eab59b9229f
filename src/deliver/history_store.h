#pragma once

// The alert history: every alert event written to an SQLite database
// (history.sqlite in the log directory) by one writer thread fed by a bounded
// queue, so a slow disk never holds up detection. WAL mode lets the web routes
// read while it writes. A database that cannot be opened or written is
// reported once; events are then dropped and the database is tried again
// a minute later.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/events.h"

namespace hk::deliver {

class SqliteDb;

class HistoryStore : public app::EventPublisher {
  public:
    static constexpr std::size_t kQueueLimit = 4096;
    static constexpr double kRetrySeconds = 60.0;

    // `changed` is told, on the writer thread, of each alert whose rows a
    // written batch touched.
    explicit HistoryStore(std::filesystem::path path,
                          std::function<void(std::int64_t alert_id)> changed = {},
                          double retry_seconds = kRetrySeconds);
    ~HistoryStore() override;  // writes what is queued, then stops
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Queues the event; drops it when the queue is full.
    void publish(const app::Event& event) override;
    // Queues the removal of alerts and pages handled before `cutoff`.
    void prune(double cutoff);
    // Marks the database files as written now, so that a sweep of old files
    // in their directory leaves a quiet history alone.
    void touch_files() const;

    // Waits until everything queued so far is written or dropped.
    bool wait_written(double timeout_seconds);

    const std::filesystem::path& path() const { return path_; }

  private:
    struct Item {
        bool prune = false;
        double cutoff = 0.0;
        app::Event event;
    };

    void run();
    void write_batch(std::deque<Item>& batch);
    bool ensure_open();
    void report_failure(const char* what, const std::exception& e);

    const std::filesystem::path path_;
    std::function<void(std::int64_t)> changed_;
    const double retry_seconds_;

    std::mutex mutex_;  // guards queue_, stopping_, busy_, dropped_
    std::condition_variable cv_;
    std::condition_variable written_cv_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    std::uint64_t dropped_ = 0;

    // Writer thread only.
    std::unique_ptr<SqliteDb> db_;
    std::uint64_t inode_ = 0;
    double next_attempt_ = 0.0;  // steady seconds
    bool reported_ = false;
    std::unordered_map<std::uint64_t, std::int64_t> delivery_rows_;  // pending deliveries' rows

    std::thread writer_;
};

// The schema's numbered migrations, applied in order by a read-write open; the
// database's user_version is the number of the last one applied.
int history_schema_version();
void migrate_history(SqliteDb& db);

}  // namespace hk::deliver

/*
 * Records alert history in a SQLite file from a single writer thread, so publish and prune only
 * append to an in-memory queue. The thread takes everything queued at once and writes it as one
 * transaction through BatchWriter. BatchWriter turns each event into inserts and updates of
 * alerts, pages and deliveries and collects the ids of the alerts it touched. Those ids go to the
 * changed callback only after the commit. The connection is opened on first use in WAL mode,
 * migrated to the newest schema and reopened when the file's inode changes; after a failure it is
 * not retried until retry_seconds have passed.
 */
#include "deliver/history_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "app/log.h"
#include "deliver/sqlite_db.h"

namespace hk::deliver {

namespace {

// Each entry moves the schema one version on; never edit one that has shipped.
const char* const kMigrations[] = {
    // 1: alerts, their pages and each page's deliveries.
    R"sql(
CREATE TABLE alerts (
    id INTEGER PRIMARY KEY,
    description TEXT NOT NULL,  -- the first page's tone set
    started REAL NOT NULL,      -- the first page's handling time
    created REAL,
    recording_started REAL,
    recording_ended REAL,
    recording_state TEXT,       -- completed, aborted, failed; NULL while recording
    duration REAL
);
CREATE INDEX alerts_started ON alerts(started);
CREATE TABLE pages (
    id INTEGER PRIMARY KEY,
    alert_id INTEGER REFERENCES alerts(id),
    description TEXT NOT NULL,
    alert_time REAL NOT NULL,
    tone_kind TEXT,
    tone_end REAL,
    detected REAL,
    command_started REAL,
    mp3 TEXT,
    mp3_ready REAL,
    wav TEXT,
    UNIQUE (description, alert_time)
);
CREATE INDEX pages_alert ON pages(alert_id);
CREATE TABLE deliveries (
    id INTEGER PRIMARY KEY,
    page_id INTEGER NOT NULL REFERENCES pages(id),
    channel TEXT NOT NULL,
    kind TEXT,
    target TEXT,
    state TEXT NOT NULL,        -- pending, sent, failed
    reason TEXT,
    attempts INTEGER,
    queued REAL NOT NULL,
    done REAL
);
CREATE INDEX deliveries_page ON deliveries(page_id);
)sql",
};

// Retry times use the monotonic clock, so changes to the wall clock cannot shorten or lengthen the
// wait.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns 0 when the file cannot be examined, for example after it was removed, which makes
// ensure_open reopen.
std::uint64_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

// user_version is 0 in a new database, so migration starts from the first entry.
int user_version(SqliteDb& db) {
    auto q = db.prepare("PRAGMA user_version");
    return q.step() ? static_cast<int>(q.column_int(0)) : 0;
}

// Writes the events of one batch inside its transaction.
class BatchWriter {
  public:
    BatchWriter(SqliteDb& db, std::unordered_map<std::uint64_t, std::int64_t>& delivery_rows)
        : db_(db), delivery_rows_(delivery_rows) {}

    // Ids of the alerts whose rows or pages this batch changed; the set reports each one once, in
    // ascending order.
    std::set<std::int64_t> changed;

    void write(const app::Event& e) {
        using app::EventType;
        switch (e.type) {
            case EventType::Detection: {
                // Upsert on the unique (description, alert_time): a repeated detection refreshes
                // the tone fields but keeps the page's row id, alert and files.
                auto q = db_.prepare(
                    "INSERT INTO pages (description, alert_time, tone_kind, tone_end, detected) "
                    "VALUES (?1, ?2, ?3, ?4, "
                    "?5) ON CONFLICT (description, alert_time) DO UPDATE SET tone_kind = "
                    "excluded.tone_kind, "
                    "tone_end = excluded.tone_end, detected = excluded.detected");
                q.bind(1, e.page.description)
                    .bind(2, e.page.alert_time)
                    .bind_text_or_null(3, e.tone_kind);
                q.bind_time(4, e.tone_end_time).bind_time(5, e.detected_time).run();
                break;
            }
            case EventType::AlertStarted: {
                auto q = db_.prepare(
                    "INSERT INTO alerts (description, started, created) VALUES (?1, ?2, ?3)");
                // The alert takes the description and handling time of the page that opened it;
                // created is the event's time.
                q.bind(1, e.page.description).bind(2, e.page.alert_time).bind(3, e.time).run();
                std::int64_t alert = db_.last_insert_rowid();
                attach(ensure_page(e.page), alert);
                changed.insert(alert);
                break;
            }
            case EventType::PageStacked: {
                std::int64_t page = ensure_page(e.page);
                // e.alert names a page already in the alert. If that page has no alert, the
                // stacked page is stored without one.
                if (auto alert = alert_of(e.alert)) {
                    attach(page, *alert);
                    changed.insert(*alert);
                }
                break;
            }
            case EventType::AlertCommand:
                update_page("UPDATE pages SET command_started = ?1 WHERE id = ?2", e.page, e.time);
                break;
            case EventType::RecordingStarted:
                if (auto alert = alert_of(e.alert)) {
                    db_.prepare("UPDATE alerts SET recording_started = ?1 WHERE id = ?2")
                        .bind(1, e.time)
                        .bind(2, *alert)
                        .run();
                    changed.insert(*alert);
                }
                break;
            case EventType::RecordingEnded:
                if (auto alert = alert_of(e.alert)) {
                    auto q = db_.prepare(
                        "UPDATE alerts SET recording_ended = ?1, recording_state = ?2, duration = "
                        "?3 WHERE id = ?4");
                    q.bind(1, e.time).bind(2, e.state).bind(3, e.duration).bind(4, *alert).run();
                    changed.insert(*alert);
                }
                break;
            case EventType::AudioFile:
                // Any detail other than "wav" is taken as the mp3, which also stamps mp3_ready.
                if (e.detail == "wav") {
                    update_page("UPDATE pages SET wav = ?3 WHERE id = ?2", e.page, e.time, e.path);
                } else {
                    update_page("UPDATE pages SET mp3 = ?3, mp3_ready = ?1 WHERE id = ?2", e.page,
                                e.time, e.path);
                }
                break;
            case EventType::Delivery:
                write_delivery(e);
                break;
        }
    }

    int prune(double cutoff) {
        // Pages are aged by their alert's start, or by their own time when they have no alert.
        // With a cutoff of 150, a page at 200 in an alert started at 100 is removed.
        const char* old_pages =
            "SELECT p.id FROM pages p LEFT JOIN alerts a ON p.alert_id = a.id WHERE "
            "COALESCE(a.started, "
            "p.alert_time) < ?1";
        // Deliveries go first, then pages, then alerts, because each DELETE finds its rows through
        // the tables deleted after it.
        db_.prepare(std::string("DELETE FROM deliveries WHERE page_id IN (") + old_pages + ")")
            .bind(1, cutoff)
            .run();
        db_.prepare(std::string("DELETE FROM pages WHERE id IN (") + old_pages + ")")
            .bind(1, cutoff)
            .run();
        db_.prepare("DELETE FROM alerts WHERE started < ?1").bind(1, cutoff).run();
        // changes() covers only the last DELETE, so the count is the number of alerts removed.
        return db_.changes();
    }

  private:
    // alert is set only when the page exists and has an alert; otherwise it keeps the value passed
    // in.
    std::optional<std::int64_t> find_page(const app::PageKey& key,
                                          std::optional<std::int64_t>* alert = nullptr) {
        auto q = db_.prepare(
            "SELECT id, alert_id FROM pages WHERE description = ?1 AND alert_time = ?2");
        q.bind(1, key.description).bind(2, key.alert_time);
        if (!q.step()) return std::nullopt;
        if (alert && !q.is_null(1)) *alert = q.column_int(1);
        return q.column_int(0);
    }

    // Pages whose detection event was lost still get a row.
    std::int64_t ensure_page(const app::PageKey& key) {
        if (auto id = find_page(key)) return *id;
        db_.prepare("INSERT INTO pages (description, alert_time) VALUES (?1, ?2)")
            .bind(1, key.description)
            .bind(2, key.alert_time)
            .run();
        return db_.last_insert_rowid();
    }

    std::optional<std::int64_t> alert_of(const app::PageKey& key) {
        std::optional<std::int64_t> alert;
        find_page(key, &alert);
        return alert;
    }

    void attach(std::int64_t page, std::int64_t alert) {
        db_.prepare("UPDATE pages SET alert_id = ?1 WHERE id = ?2")
            .bind(1, alert)
            .bind(2, page)
            .run();
    }

    void note_alert_of(const app::PageKey& key) {
        if (auto alert = alert_of(key)) changed.insert(*alert);
    }

    // ?1 is always the time and ?2 the page id; an empty text leaves ?3 unbound, which SQLite
    // stores as NULL.
    void update_page(const char* sql, const app::PageKey& key, double time,
                     const std::string& text = {}) {
        auto q = db_.prepare(sql);
        q.bind(1, time).bind(2, ensure_page(key));
        if (!text.empty()) q.bind(3, text);
        q.run();
        note_alert_of(key);
    }

    void write_delivery(const app::Event& e) {
        // Any state other than "pending" finishes the delivery and stamps done.
        const bool final_state = e.state != "pending";
        // delivery_rows_ maps a still-pending delivery_id to its row, so later events of that
        // delivery update the row instead of adding one.
        auto row = delivery_rows_.find(e.delivery_id);
        if (row != delivery_rows_.end()) {
            auto q = db_.prepare(
                "UPDATE deliveries SET state = ?1, reason = ?2, attempts = ?3, done = ?4 WHERE id "
                "= ?5");
            q.bind(1, e.state).bind_text_or_null(2, e.reason);
            if (e.attempts > 0) {
                q.bind(3, static_cast<std::int64_t>(e.attempts));
            } else {
                q.bind_null(3);
            }
            q.bind_time(4, final_state ? e.time : 0.0).bind(5, row->second).run();
            // A finished delivery is forgotten, so any further event with that id inserts a new
            // row.
            if (final_state) delivery_rows_.erase(row);
        } else {
            auto q = db_.prepare(
                "INSERT INTO deliveries (page_id, channel, kind, target, state, reason, attempts, "
                "queued, done) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            q.bind(1, ensure_page(e.page)).bind(2, e.channel).bind_text_or_null(3, e.detail);
            q.bind_text_or_null(4, e.target).bind(5, e.state).bind_text_or_null(6, e.reason);
            if (e.attempts > 0) {
                q.bind(7, static_cast<std::int64_t>(e.attempts));
            } else {
                q.bind_null(7);
            }
            q.bind(8, e.time).bind_time(9, final_state ? e.time : 0.0).run();
            // Id 0 is never tracked, so each event with id 0 gets its own row.
            if (!final_state && e.delivery_id != 0)
                delivery_rows_[e.delivery_id] = db_.last_insert_rowid();
        }
        note_alert_of(e.page);
    }

    SqliteDb& db_;
    std::unordered_map<std::uint64_t, std::int64_t>& delivery_rows_;
};

}  // namespace

// The schema version is the number of migrations; version n means the first n entries have run.
int history_schema_version() {
    return static_cast<int>(std::size(kMigrations));
}

void migrate_history(SqliteDb& db) {
    int version = user_version(db);
    // A file written with a newer schema is refused and left unchanged; ensure_open reports this
    // and retries later.
    if (version > history_schema_version()) {
        throw std::runtime_error(
            fmt::format("the history database has schema version {}, newer than this "
                        "program's {}",
                        version, history_schema_version()));
    }
    for (int v = version; v < history_schema_version(); ++v) {
        // Each step commits together with its version number, so a failure leaves the database at
        // the last complete version and the next open resumes from there.
        db.exec("BEGIN IMMEDIATE");
        try {
            db.exec(kMigrations[v]);
            db.exec(fmt::format("PRAGMA user_version = {}", v + 1));
            db.exec("COMMIT");
        } catch (...) {
            try {
                db.exec("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    }
}

HistoryStore::HistoryStore(std::filesystem::path path, std::function<void(std::int64_t)> changed,
                           double retry_seconds)
    : path_(std::move(path)), changed_(std::move(changed)), retry_seconds_(retry_seconds) {
    // The thread is started last, after the members it reads are set.
    writer_ = std::thread([this] { run(); });
}

HistoryStore::~HistoryStore() {
    {
        std::scoped_lock lock(mutex_);
        // Set under the lock so run cannot miss it between checking and waiting.
        stopping_ = true;
    }
    cv_.notify_all();
    // run writes everything still queued before it returns, so join waits for the last write.
    writer_.join();
}

void HistoryStore::publish(const app::Event& event) {
    {
        std::scoped_lock lock(mutex_);
        // Events beyond kQueueLimit are dropped. Only the first drop is logged here; run logs the
        // total with its next batch.
        if (queue_.size() >= kQueueLimit) {
            if (dropped_++ == 0) LOG_WARNING("Alert history queue full - events are dropped");
            return;
        }
        queue_.push_back({false, 0.0, event});
    }
    cv_.notify_one();
}

void HistoryStore::prune(double cutoff) {
    {
        std::scoped_lock lock(mutex_);
        // Prune requests are queued whatever the queue's size.
        queue_.push_back({true, cutoff, {}});
    }
    cv_.notify_one();
}

void HistoryStore::touch_files() const {
    // Sets the modification time of the database, its WAL file and its shared-memory file to now;
    // the results are ignored, so a file that is missing is skipped.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::path p = path_;
        p += suffix;
        ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
    }
}

bool HistoryStore::wait_written(double timeout_seconds) {
    std::unique_lock lock(mutex_);
    // True once the queue is empty and no batch is being written, false if timeout_seconds pass
    // first; busy_ covers the batch already taken off the queue.
    return written_cv_.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                [this] { return queue_.empty() && !busy_; });
}

void HistoryStore::run() {
    pthread_setname_np(pthread_self(), "HKW-History");
    for (;;) {
        std::deque<Item> batch;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // After stopping_ is set, the loop keeps writing until the queue is empty.
            if (queue_.empty()) return;  // stopping with nothing left
            // The swap takes every queued item at once and leaves the lock free while the batch is
            // written.
            batch.swap(queue_);
            busy_ = true;
            if (dropped_ > 0) {
                LOG_WARNING("Alert history dropped {} events while its queue was full", dropped_);
                dropped_ = 0;
            }
        }
        write_batch(batch);
        {
            std::scoped_lock lock(mutex_);
            busy_ = false;
        }
        written_cv_.notify_all();
    }
}

// The first failure is logged in full; repeats go to debug until a successful commit clears
// reported_.
void HistoryStore::report_failure(const char* what, const std::exception& e) {
    if (!reported_) {
        LOG_EXCEPTION(fmt::format("{}: {}", what, path_.string()), e);
        reported_ = true;
    } else {
        LOG_DEBUG("{}: {}", what, e.what());
    }
}

bool HistoryStore::ensure_open() {
    // The file may have been removed or replaced under the open connection.
    if (db_ && inode_of(path_) == inode_) return true;
    // Dropping the connection also forgets pending delivery rows, whose ids belong to the old
    // file; later events of those deliveries insert new rows.
    db_.reset();
    delivery_rows_.clear();
    // Within retry_seconds of the last failure, it returns false without trying to open.
    if (steady_seconds() < next_attempt_) return false;
    try {
        auto db = std::make_unique<SqliteDb>(path_, SqliteDb::Mode::ReadWrite);
        {
            auto mode = db->prepare("PRAGMA journal_mode = WAL");
            if (!mode.step() || mode.column_text(0) != "wal")
                throw std::runtime_error("WAL mode refused");
        }
        db->exec("PRAGMA synchronous = NORMAL");
        migrate_history(*db);
        db_ = std::move(db);
        inode_ = inode_of(path_);
        return true;
    } catch (const std::exception& e) {
        report_failure("Alert history unavailable", e);
        next_attempt_ = steady_seconds() + retry_seconds_;
        return false;
    }
}

void HistoryStore::write_batch(std::deque<Item>& batch) {
    // Without a connection, the batch, already taken off the queue, is discarded.
    if (!ensure_open()) return;
    std::set<std::int64_t> changed;
    try {
        BatchWriter writer(*db_, delivery_rows_);
        int pruned = 0;
        // BEGIN IMMEDIATE takes the write lock at the start, so a locked database fails here and
        // not partway through the batch.
        db_->exec("BEGIN IMMEDIATE");
        for (const auto& item : batch) {
            if (item.prune) {
                pruned += writer.prune(item.cutoff);
            } else {
                writer.write(item.event);
            }
        }
        db_->exec("COMMIT");
        if (pruned > 0)
            LOG_INFO("Alert history: removed {} alerts older than the log retention", pruned);
        // reported_ is set only after a logged failure, so recovery is announced once.
        if (reported_) LOG_INFO("Alert history written again: {}", path_.string());
        reported_ = false;
        changed = std::move(writer.changed);
    } catch (const std::exception& e) {
        try {
            db_->exec("ROLLBACK");
        } catch (...) {
        }
        report_failure("Alert history write failed", e);
        // Any failure rolls back the whole batch, drops the connection and waits retry_seconds
        // before reopening; the alerts of that batch are not reported.
        db_.reset();
        delivery_rows_.clear();
        next_attempt_ = steady_seconds() + retry_seconds_;
        return;
    }
    // Callbacks run on the writer thread after the commit, so a reader opened from one of them
    // sees the new rows.
    if (changed_) {
        for (auto id : changed) changed_(id);
    }
}

}  // namespace hk::deliver

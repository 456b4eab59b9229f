/*
 * Wraps a sqlite3 connection and its prepared statements so that destructors release the handles
 * and every failing return code becomes a SqliteError carrying that code and a message. SqliteDb
 * opens the file and hands out SqliteStatement objects that borrow its raw handle. The destructor
 * uses sqlite3_close_v2, so a connection closed while statements are still alive is freed only
 * once they are finalized. Statements bind parameters, step through rows, read columns, and reset
 * for reuse.
 */
#include "deliver/sqlite_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace hk::deliver {

namespace {

// The connection's message describes its latest failure; without a connection, or when that
// message is null, the generic text for `rc` is used.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw SqliteError(fmt::format("{}: {}", what, message ? message : sqlite3_errstr(rc)), rc);
}

}  // namespace

SqliteDb::SqliteDb(const std::filesystem::path& path, Mode mode, int busy_ms) {
    int flags =
        mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // NOMUTEX opens the connection in multi-thread mode, so one SqliteDb and its statements must
    // not be used from two threads at once.
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite can allocate a handle even when the open fails. The message is copied before that
    // handle is closed, because the destructor does not run when the constructor throws.
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(fmt::format("cannot open {}: {}", path.string(), message), rc);
    }
    // Extended codes are switched off, so SqliteError::code holds primary codes such as
    // SQLITE_BUSY.
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, busy_ms);
}

SqliteDb::~SqliteDb() {
    sqlite3_close_v2(db_);
}

void SqliteDb::exec(std::string_view sql) {
    char* error = nullptr;
    std::string text(sql);
    // sqlite3_exec needs NUL-terminated text, hence the copy; it runs every statement in the text,
    // and its error string is freed with sqlite3_free once copied.
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw SqliteError(message, rc);
    }
}

SqliteStatement SqliteDb::prepare(std::string_view sql) {
    return SqliteStatement(db_, sql);
}

std::int64_t SqliteDb::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

int SqliteDb::changes() const {
    return sqlite3_changes(db_);
}

SqliteStatement::SqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
    // The explicit byte length means the view need not end in a NUL; only the first statement in
    // `sql` is compiled.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc, "prepare");
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_) {
    // The moved-from object keeps db_ but holds a null statement, and finalizing null does
    // nothing, so only one destructor finalizes.
    other.stmt_ = nullptr;
}

void SqliteStatement::check(int rc, const char* what) {
    if (rc != SQLITE_OK) fail(db_, rc, what);
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value), "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value), "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after bind returns.
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT),
          "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index), "bind");
    return *this;
}

SqliteStatement& SqliteStatement::bind_time(int index, double value) {
    // Any time that is not positive becomes NULL: 0.0 and -1.5 are both stored as NULL, 1.0 is
    // bound.
    return value > 0 ? bind(index, value) : bind_null(index);
}

SqliteStatement& SqliteStatement::bind_text_or_null(int index, std::string_view value) {
    return value.empty() ? bind_null(index) : bind(index, value);
}

bool SqliteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Every other code, such as SQLITE_BUSY after the busy timeout or a constraint failure,
    // throws.
    fail(db_, rc, "step");
}

// Rows are stepped through and discarded; reset also clears the bindings, so the next use starts
// with all parameters NULL. If a step throws, the statement is not reset.
void SqliteStatement::run() {
    while (step()) {
    }
    reset();
}

void SqliteStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

double SqliteStatement::column_double(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::int64_t SqliteStatement::column_int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string SqliteStatement::column_text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    // The length comes from sqlite3_column_bytes after the text is fetched, so embedded NULs are
    // kept; a NULL column gives "", which column_optional_text tells apart.
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string();
}

std::optional<double> SqliteStatement::column_optional_double(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_double(column);
}

std::optional<std::string> SqliteStatement::column_optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return column_text(column);
}

}  // namespace hk::deliver

#pragma once

// A thin RAII layer over SQLite connections and statements. Errors throw
// SqliteError with the library's message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace hk::deliver {

class SqliteError : public std::runtime_error {
  public:
    SqliteError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
    int code;
};

class SqliteStatement;

class SqliteDb {
  public:
    enum class Mode { ReadWrite, ReadOnly };

    // Opens (and with ReadWrite creates) the database file; waits up to
    // `busy_ms` for a lock held by another connection.
    SqliteDb(const std::filesystem::path& path, Mode mode, int busy_ms = 2000);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(std::string_view sql);
    SqliteStatement prepare(std::string_view sql);
    std::int64_t last_insert_rowid() const;
    int changes() const;

    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

class SqliteStatement {
  public:
    SqliteStatement(sqlite3* db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Parameters are numbered from 1.
    SqliteStatement& bind(int index, double value);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, std::string_view value);
    SqliteStatement& bind_null(int index);
    // A zero time or an empty text is stored as NULL.
    SqliteStatement& bind_time(int index, double value);
    SqliteStatement& bind_text_or_null(int index, std::string_view value);

    // Next row; false when done.
    bool step();
    // Runs a statement that returns no rows, then resets it for reuse.
    void run();
    void reset();

    bool is_null(int column) const;
    double column_double(int column) const;
    std::int64_t column_int(int column) const;
    std::string column_text(int column) const;
    std::optional<double> column_optional_double(int column) const;
    std::optional<std::string> column_optional_text(int column) const;

  private:
    void check(int rc, const char* what);
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace hk::deliver

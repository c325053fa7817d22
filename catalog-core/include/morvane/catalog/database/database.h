// A thin RAII layer over SQLite's C API: a connection (`Database`), a prepared
// statement with bound parameters and typed column reads (`Statement`), and a
// transaction guard that rolls back unless committed (`Transaction`).
//
// Every SQLite failure comes back as `CatalogError` of kind Db carrying
// SQLite's extended result code and its message. A connection is used by one
// thread at a time (it is opened without SQLite's per-connection mutex); only
// its `InterruptHandle` may be used from other threads.
//
// The open operations give every connection a busy timeout of 10000 ms,
// foreign keys on and extended result codes on. `open_catalog` also puts the
// catalogue in WAL mode, brings its schema up to date and gives file rows
// their identities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane::catalog {

inline constexpr int kBusyTimeoutMs = 10000;

using Blob = std::vector<std::uint8_t>;

// Aborts whatever statement runs on its connection. Safe from any thread, and
// still safe (a no-op) after the connection is closed.
class InterruptHandle {
 public:
  InterruptHandle() = default;
  void interrupt() const;

 private:
  friend class Database;
  struct State;
  explicit InterruptHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Statement;
class CachedStatement;
struct StatementCache;

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements separated by semicolons, in order; stops at
  // the first failure. For fixed SQL only: never text built from input.
  CatalogResult<void> execute(std::string_view sql);
  CatalogResult<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, for statements run once per file
  // of a scan: prepared on first use, reset and returned to the cache when the
  // handle is released. Asking for the same text while it is borrowed gives a
  // second statement, so nested use is safe.
  CatalogResult<CachedStatement> prepare_cached(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  bool in_transaction() const;

  InterruptHandle interrupt_handle() const { return InterruptHandle(interrupt_); }

  // Closes now (otherwise the destructor does). Statements still alive keep
  // the connection's memory until they are finalised.
  void close();

  // The connection's current error as a Db error.
  CatalogError last_error() const;

 private:
  friend CatalogResult<Database> open_database(const std::filesystem::path& path, int busy_timeout_ms);
  friend CatalogResult<Database> open_database_read_only(const std::filesystem::path& path, int busy_timeout_ms);
  friend CatalogResult<Database> open_database_without_setup(const std::filesystem::path& path, int busy_timeout_ms);
  static CatalogResult<Database> open_with_flags(const std::filesystem::path& path, int flags, int busy_timeout_ms,
                                                 bool foreign_keys);

  sqlite3* db_ = nullptr;
  std::shared_ptr<InterruptHandle::State> interrupt_;
  // Shared with the borrowed handles, so one that outlives the connection
  // finalises its statement instead of returning it.
  std::shared_ptr<StatementCache> cache_;
};

// Parameters are numbered from 1, as ?1, ?2 in the SQL text. A failed bind is
// remembered and reported by the next step() or run(), so binds chain:
//   stmt.bind(1, id).bind(2, name); auto done = stmt.run();
// Column reads are numbered from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Every integer type (and bool) binds as INTEGER.
  template <class T>
    requires std::is_integral_v<T>
  Statement& bind(int index, T value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);  // TEXT
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::span<const std::uint8_t> bytes);  // BLOB (empty stays a BLOB, not NULL)
  Statement& bind(int index, const Blob& bytes) { return bind(index, std::span<const std::uint8_t>(bytes)); }
  Statement& bind(int index, std::nullopt_t);  // NULL
  Statement& bind_null(int index) { return bind(index, std::nullopt); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // True when a row is ready to read, false when the statement is done.
  CatalogResult<bool> step();
  // Steps to the end, ignoring any rows (INSERT, UPDATE, DELETE, DDL).
  CatalogResult<void> run();
  // Ready to run again with new values; clears the bindings.
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;

  // Unchecked reads with SQLite's own conversions (NULL reads 0 or empty).
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  Blob column_blob(int col) const;

  // Checked reads: T is an integer type (bool included), double,
  // std::string, Blob, or std::optional of one of them (NULL reads as nullopt). A NULL
  // into a non-optional, or a value of another storage class, fails with a
  // Db error (SQLITE_MISMATCH) naming the column. An INTEGER reads as double.
  template <class T>
  CatalogResult<T> get(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement& bind_int64(int index, std::int64_t value);
  Statement& note_bind(int rc);
  CatalogError mismatch(int col, std::string_view wanted) const;

  sqlite3_stmt* stmt_ = nullptr;
  int bind_error_ = 0;
};

// A statement borrowed from a connection's cache (see Database::prepare_cached).
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept = default;
  CachedStatement& operator=(CachedStatement&& other) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return stmt_.get(); }

 private:
  friend class Database;
  CachedStatement(std::unique_ptr<Statement> stmt, std::weak_ptr<StatementCache> cache, std::string sql)
      : stmt_(std::move(stmt)), cache_(std::move(cache)), sql_(std::move(sql)) {}
  void give_back();

  std::unique_ptr<Statement> stmt_;
  std::weak_ptr<StatementCache> cache_;
  std::string sql_;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
CatalogResult<T> Statement::get(int col) const {
  if constexpr (is_optional<T>::value) {
    if (is_null(col)) return T{};
    auto inner = get<typename T::value_type>(col);
    if (!inner) return std::unexpected(inner.error());
    return T{std::move(*inner)};
  } else {
    const int type = column_type(col);
    if constexpr (std::is_integral_v<T>) {
      if (type != 1 /* SQLITE_INTEGER */) return std::unexpected(mismatch(col, "an integer"));
      if constexpr (std::is_same_v<T, bool>) return column_int64(col) != 0;
      else return static_cast<T>(column_int64(col));
    } else if constexpr (std::is_same_v<T, double>) {
      if (type != 1 && type != 2 /* SQLITE_FLOAT */) return std::unexpected(mismatch(col, "a real"));
      return column_double(col);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (type != 3 /* SQLITE_TEXT */) return std::unexpected(mismatch(col, "a text"));
      return column_text(col);
    } else if constexpr (std::is_same_v<T, Blob>) {
      if (type != 4 /* SQLITE_BLOB */) return std::unexpected(mismatch(col, "a blob"));
      return column_blob(col);
    } else {
      static_assert(!sizeof(T), "unsupported column type");
    }
  }
}

// Steps through every row of `stmt`, handing the statement, positioned on the
// row, to `read`; stops at the first failure of a step or of `read` (when it
// returns a CatalogResult). A statement run to its end is ready to reset.
template <class Read>
CatalogResult<void> for_each_row(Statement& stmt, Read&& read) {
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    const Statement& current = stmt;
    if constexpr (std::is_void_v<std::invoke_result_t<Read&, const Statement&>>) {
      read(current);
    } else if (auto done = read(current); !done) {
      return std::unexpected(done.error());
    }
  }
}

// Runs one constant statement through the connection's statement cache, with
// the arguments bound as ?1, ?2, ... in order.
template <class... Args>
CatalogResult<void> run_cached(Database& db, std::string_view sql, const Args&... args) {
  auto cached = db.prepare_cached(sql);
  if (!cached) return std::unexpected(cached.error());
  Statement& stmt = **cached;
  int index = 0;
  (stmt.bind(++index, args), ...);
  return stmt.run();
}

enum class TransactionMode { Deferred, Immediate, Exclusive };

// Rolls back on destruction unless commit() succeeded. A failed commit is
// rolled back before the error is returned.
class Transaction {
 public:
  static CatalogResult<Transaction> begin(Database& db, TransactionMode mode = TransactionMode::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  CatalogResult<void> commit();
  CatalogResult<void> rollback();

 private:
  explicit Transaction(Database& db) : db_(&db) {}
  Database* db_ = nullptr;  // null once committed or rolled back
};

// A read-write connection, creating the file (and its missing parent
// folders) when absent. URI file names are accepted.
CatalogResult<Database> open_database(const std::filesystem::path& path, int busy_timeout_ms = kBusyTimeoutMs);

// A read-only connection to an existing file; creates nothing.
CatalogResult<Database> open_database_read_only(const std::filesystem::path& path,
                                                int busy_timeout_ms = kBusyTimeoutMs);

// A read-write connection to an existing file with nothing switched on but
// the busy timeout: no pragmas, foreign keys off. For a connection that only
// copies the database out (VACUUM INTO) and must not change it.
CatalogResult<Database> open_database_without_setup(const std::filesystem::path& path, int busy_timeout_ms);

// How every writer opens a catalogue: open_database, WAL journal mode,
// synchronous NORMAL for this connection, the catalogue migrations, and a
// uuid for every file row that lacks one.
CatalogResult<Database> open_catalog(const std::filesystem::path& path);

// Steps 2 to 4 of open_catalog on a connection the caller opened (the
// desktop prepares its library catalogues this way).
CatalogResult<void> prepare_catalog(Database& db);

}  // namespace morvane::catalog

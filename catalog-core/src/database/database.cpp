// Connections, prepared statements and transactions over SQLite's C API.
//
// Invariants: a Database owns at most one sqlite3 handle and closes it with
// sqlite3_close_v2, so statements that outlive it stay safe to finalise; its
// interrupt state is cleared under a mutex before the handle is closed, so
// an InterruptHandle never touches a closed connection. No connection
// survives a failed open.
#include "morvane/catalog/database/database.h"

#include <sqlite3.h>

#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace morvane::catalog {

// Shared between the Database and every InterruptHandle made from it; db is the live handle, or
// null once the connection is closed, and the mutex orders interrupt() against close().
struct InterruptHandle::State {
  std::mutex mutex;
  sqlite3* db = nullptr;
};

// Does nothing for a handle without state; otherwise interrupts only while db is still set, under
// the same mutex close() holds while nulling it, so the check and the call cannot straddle a
// close.
void InterruptHandle::interrupt() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->db) sqlite3_interrupt(state_->db);
}

namespace {

// Prefers the connection's own message; with no handle (an open that produced none) or a null
// message it falls back to SQLite's generic text for rc.
CatalogError error_of(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return CatalogError::db(rc, message ? message : sqlite3_errstr(rc));
}

}  // namespace

// Idle statements by SQL text. Bounded so that a caller that builds many
// distinct texts cannot grow it without limit; past the bound a returned
// statement is finalised instead of kept.
struct StatementCache {
  // The bound counts idle statements across all SQL texts together; idle_count mirrors the total
  // of the vectors so the bound is checked without summing them.
  static constexpr std::size_t kMaxIdle = 128;
  // One text can have several idle statements when the same SQL was borrowed more than once at a
  // time.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Statement>>> idle;
  std::size_t idle_count = 0;
};

// ---- Database ------------------------------------------------------------

Database::Database(Database&& other) noexcept
    : db_(other.db_), interrupt_(std::move(other.interrupt_)), cache_(std::move(other.cache_)) {
  // Nulling the source's handle keeps its destructor from closing the connection now owned here.
  other.db_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The current connection is closed first, finalising its idle statements, before the other's
    // handle is taken over.
    close();
    db_ = other.db_;
    interrupt_ = std::move(other.interrupt_);
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (!db_) return;
  // Idle statements are finalised now; borrowed ones see the cache gone and
  // finalise themselves when released.
  cache_.reset();
  // Clearing db under the lock before sqlite3_close_v2 means a concurrent interrupt() either
  // finishes before the close or sees null.
  if (interrupt_) {
    std::lock_guard lock(interrupt_->mutex);
    interrupt_->db = nullptr;
  }
  // close_v2 defers the real close while any statement is unfinalised, so statements still
  // borrowed stay usable until released.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  // InterruptHandles already handed out keep their own share of the state, now holding null.
  interrupt_.reset();
}

CatalogError Database::last_error() const {
  // Reported as SQLITE_MISUSE, so execute, prepare and prepare_cached on a closed or moved-from
  // Database return an error instead of touching a null handle.
  if (!db_) return CatalogError::db(SQLITE_MISUSE, "the database connection is closed");
  return CatalogError::db(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

CatalogResult<void> Database::execute(std::string_view sql) {
  if (!db_) return std::unexpected(last_error());
  // sqlite3_exec wants a terminated string; the scripts are small.
  const std::string text(sql);
  char* message = nullptr;
  // Runs each statement in the text in turn, stopping at the first failure; the message, when set,
  // is allocated by SQLite and freed below with sqlite3_free.
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string why = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(CatalogError::db(sqlite3_extended_errcode(db_), std::move(why)));
}

CatalogResult<Statement> Database::prepare(std::string_view sql) {
  if (!db_) return std::unexpected(last_error());
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of sql is compiled; text after it is ignored because the tail pointer
  // is not requested.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, sqlite3_extended_errcode(db_)));
  }
  // Text holding only whitespace or comments prepares without error but yields a null statement;
  // it is turned into an error so this path never returns a Statement wrapping null.
  if (!stmt) return std::unexpected(CatalogError::db(SQLITE_MISUSE, "the statement text holds no statement"));
  return Statement(stmt);
}

CatalogResult<CachedStatement> Database::prepare_cached(std::string_view sql) {
  if (!db_) return std::unexpected(last_error());
  // Created on first use and shared; each CachedStatement keeps only a weak reference, so on
  // return it can tell whether the cache still exists.
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  std::string key(sql);
  // Reuses the most recently returned idle statement for this exact text; the key is the whole SQL
  // text, so texts differing only in spacing are cached apart.
  if (auto it = cache_->idle.find(key); it != cache_->idle.end() && !it->second.empty()) {
    std::unique_ptr<Statement> stmt = std::move(it->second.back());
    it->second.pop_back();
    --cache_->idle_count;
    return CachedStatement(std::move(stmt), cache_, std::move(key));
  }
  auto fresh = prepare(sql);
  if (!fresh) return std::unexpected(fresh.error());
  return CachedStatement(std::make_unique<Statement>(std::move(*fresh)), cache_, std::move(key));
}

// ---- CachedStatement -----------------------------------------------------

void CachedStatement::give_back() {
  if (!stmt_) return;
  std::unique_ptr<Statement> stmt = std::move(stmt_);
  // When the cache is gone (connection closed) or already holds kMaxIdle statements, stmt is
  // dropped here and its destructor finalises it.
  auto cache = cache_.lock();
  if (!cache || cache->idle_count >= StatementCache::kMaxIdle) return;  // finalised here
  // reset also clears bindings and the stored bind error, so the next borrower starts with no
  // leftover parameters.
  stmt->reset();
  cache->idle[sql_].push_back(std::move(stmt));
  ++cache->idle_count;
}

CachedStatement& CachedStatement::operator=(CachedStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back to its pool before this object takes over the other's.
    give_back();
    stmt_ = std::move(other.stmt_);
    cache_ = std::move(other.cache_);
    sql_ = std::move(other.sql_);
  }
  return *this;
}

CachedStatement::~CachedStatement() { give_back(); }

std::int64_t Database::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
std::int64_t Database::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
// SQLite leaves autocommit mode while a transaction is open, so 0 means one is in progress.
bool Database::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

CatalogResult<Database> Database::open_with_flags(const std::filesystem::path& path, int flags, int busy_timeout_ms,
                                                  bool foreign_keys) {
  sqlite3* raw = nullptr;
  // SQLite can hand back a handle even when the open fails, which is why raw is closed on that
  // path.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    CatalogError error = error_of(raw, rc);
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(error));
  }
  Database db;
  db.db_ = raw;
  // From here db owns raw, so any early return below closes it through db's destructor; no
  // connection survives a failed setup.
  db.interrupt_ = std::make_shared<InterruptHandle::State>();
  db.interrupt_->db = raw;
  sqlite3_extended_result_codes(raw, 1);
  if (int busy = sqlite3_busy_timeout(raw, busy_timeout_ms); busy != SQLITE_OK) {
    return std::unexpected(error_of(raw, busy));
  }
  // Foreign keys are off per connection by default in SQLite; open_database_without_setup leaves
  // them off.
  if (foreign_keys) {
    if (auto fk = db.execute("PRAGMA foreign_keys = ON;"); !fk) return std::unexpected(fk.error());
  }
  return db;
}

CatalogResult<Database> open_database(const std::filesystem::path& path, int busy_timeout_ms) {
  if (path.has_parent_path()) {
    // Ignored on failure: the open below then reports SQLite's own error.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  return Database::open_with_flags(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, busy_timeout_ms, true);
}

CatalogResult<Database> open_database_read_only(const std::filesystem::path& path, int busy_timeout_ms) {
  // A read-only open never creates the file or its folder; a missing file is SQLite's open error.
  return Database::open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, busy_timeout_ms, true);
}

CatalogResult<Database> open_database_without_setup(const std::filesystem::path& path, int busy_timeout_ms) {
  return Database::open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, busy_timeout_ms, false);
}

// ---- Statement -----------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), bind_error_(other.bind_error_) {
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalised before taking the other's.
    sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    bind_error_ = other.bind_error_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::note_bind(int rc) {
  // Only the first failed bind is kept; later binds still run, but step() reports that first code
  // and never executes the statement.
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) { return note_bind(sqlite3_bind_int64(stmt_, index, value)); }

Statement& Statement::bind(int index, double value) { return note_bind(sqlite3_bind_double(stmt_, index, value)); }

Statement& Statement::bind(int index, std::string_view text) {
  // A null data pointer would bind NULL, so an empty text gets a real one.
  const char* data = text.empty() ? "" : text.data();
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's view need not outlive the call.
  return note_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> bytes) {
  // An empty span binds a zero-length blob rather than NULL, keeping it distinct from an absent
  // value.
  if (bytes.empty()) return note_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
  return note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Statement& Statement::bind(int index, std::nullopt_t) { return note_bind(sqlite3_bind_null(stmt_, index)); }

CatalogResult<bool> Statement::step() {
  if (!stmt_) return std::unexpected(CatalogError::db(SQLITE_MISUSE, "the statement is not prepared"));
  sqlite3* db = sqlite3_db_handle(stmt_);
  // The pending bind failure is reported before stepping, so a statement with a bad parameter
  // never runs.
  if (bind_error_ != 0) {
    const int rc = bind_error_;
    return std::unexpected(CatalogError::db(rc, fmt::format("cannot bind a parameter: {}", sqlite3_errstr(rc))));
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CatalogError error = error_of(db, rc);
  // Leave the statement ready for another run after a failure.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Steps until SQLITE_DONE, discarding any rows produced.
CatalogResult<void> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Statement::is_null(int col) const { return column_type(col) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::column_text(int col) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  // A NULL column gives a null pointer and so an empty string; the pointer is read before the byte
  // count so the count measures the text form.
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Blob Statement::column_blob(int col) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  // A NULL column and an empty blob both give an empty Blob.
  return data ? Blob(data, data + size) : Blob();
}

CatalogError Statement::mismatch(int col, std::string_view wanted) const {
  // Indexed by SQLite's type codes 1 to 5 (SQLITE_INTEGER to SQLITE_NULL); slot 0 is unused.
  // Example: a text in column 2 named size, where "an integer" was wanted, reads "column 2 (size)
  // holds a text where an integer was expected".
  static constexpr std::string_view kTypeNames[] = {"", "an integer", "a real", "a text", "a blob", "NULL"};
  const int type = column_type(col);
  const char* name = sqlite3_column_name(stmt_, col);
  return CatalogError::db(SQLITE_MISMATCH,
                          fmt::format("column {} ({}) holds {} where {} was expected", col, name ? name : "?",
                                      type >= 1 && type <= 5 ? kTypeNames[type] : "an unknown value", wanted));
}

// ---- Transaction ---------------------------------------------------------

CatalogResult<Transaction> Transaction::begin(Database& db, TransactionMode mode) {
  const char* sql = mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE"
                                                         : "BEGIN DEFERRED";
  if (auto begun = db.execute(sql); !begun) return std::unexpected(begun.error());
  // The Transaction keeps a pointer to db, so the Database must outlive it.
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

// A transaction dropped without commit is rolled back; after commit or rollback db_ is null and
// this does nothing.
Transaction::~Transaction() { (void)rollback(); }

CatalogResult<void> Transaction::commit() {
  if (!db_) return std::unexpected(CatalogError::db(SQLITE_MISUSE, "the transaction has already ended"));
  auto committed = db_->execute("COMMIT");
  if (!committed) {
    (void)rollback();
    return committed;
  }
  db_ = nullptr;
  return {};
}

CatalogResult<void> Transaction::rollback() {
  if (!db_) return {};
  Database* db = db_;
  // db_ is cleared first so a second rollback or the destructor does nothing, even when ROLLBACK
  // fails.
  db_ = nullptr;
  // Some failures (a full disk, an interrupt) have rolled back already.
  if (!db->in_transaction()) return {};
  return db->execute("ROLLBACK");
}

}  // namespace morvane::catalog

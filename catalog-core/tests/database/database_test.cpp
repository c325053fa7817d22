/*
 * Tests the database wrapper against real SQLite files in a temporary folder. They cover opening
 * and read-only opening, typed binding and checked reads, row loops, transactions, interrupting a
 * running query from a watcher thread, the statement cache, and error text. Results come back as
 * CatalogResult values, and failures are checked against SQLite's result codes.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/db_test_support.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/interrupt_watcher.h"
#include "wait_helpers.h"

namespace morvane::catalog {
namespace {

using testing::TempFolderTest;
using DatabaseTest = TempFolderTest;

std::int64_t pragma_int(Database& db, const char* sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().to_string();
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->column_int64(0);
}

TEST_F(DatabaseTest, OpenCreatesFoldersAndReadOnlyCreatesNothing) {
  const auto path = dir() / "a" / "b" / "c.sqlite";
  auto ro = open_database_read_only(path);
  // A read-only open of a missing file fails without creating the file.
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().kind, CatalogErrorKind::Db);
  EXPECT_FALSE(std::filesystem::exists(path));

  // The normal open creates the missing "a" and "b" folders as well as the file.
  auto db = open_database(path);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(pragma_int(*db, "PRAGMA busy_timeout"), 10000);
  EXPECT_EQ(pragma_int(*db, "PRAGMA foreign_keys"), 1);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));

  auto reader = open_database_read_only(path);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(pragma_int(*reader, "PRAGMA busy_timeout"), 10000);
  EXPECT_EQ(pragma_int(*reader, "PRAGMA foreign_keys"), 1);
  auto write = reader->execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  // The & 0xff reduces an extended result code to its primary code.
  EXPECT_EQ(write.error().code & 0xff, SQLITE_READONLY);
}

TEST_F(DatabaseTest, NotADatabaseFailsAtFirstRead) {
  const auto path = dir() / "junk.sqlite";
  // 4096 bytes of 'x' cannot pass as a SQLite header.
  ASSERT_TRUE(base::atomic_write_file(path, std::string(4096, 'x')));
  auto db = open_database(path);
  // The header is only read by the first statement that needs it (the
  // foreign-key pragma does not), so the failure may come at open or later.
  if (db) {
    auto read = db->execute("SELECT * FROM sqlite_master");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, SQLITE_NOTADB);
  } else {
    EXPECT_EQ(db.error().code, SQLITE_NOTADB);
  }
}

TEST_F(DatabaseTest, ValuesRoundTripWithTheirStorageClass) {
  auto db = open_database(dir() / "v.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n INTEGER)"));
  const Blob bytes{0x00, 0xff, 0x10};
  const std::string path_text = "Fotos/Äpfel/日本.jpg";
  auto insert = db->prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  // 1 << 40 needs a 64-bit bind, and the empty optional binds NULL.
  insert->bind(1, std::int64_t{1} << 40).bind(2, 2.5).bind(3, path_text).bind(4, bytes).bind(5, std::optional<int>());
  ASSERT_TRUE(insert->run());
  insert->reset();
  // Empty text and empty blob must stay text and blob, not NULL.
  insert->bind(1, -7).bind(2, 0.0).bind(3, "").bind(4, Blob{}).bind(5, std::optional<int>(3));
  ASSERT_TRUE(insert->run());

  auto select = db->prepare("SELECT i, r, t, b, n, typeof(t), typeof(b) FROM v ORDER BY rowid");
  ASSERT_TRUE(select);
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->get<std::int64_t>(0).value(), std::int64_t{1} << 40);
  EXPECT_EQ(select->get<double>(1).value(), 2.5);
  EXPECT_EQ(select->get<std::string>(2).value(), path_text);
  EXPECT_EQ(select->get<Blob>(3).value(), bytes);
  // A NULL column reads as nullopt through an optional type.
  EXPECT_EQ(select->get<std::optional<std::int64_t>>(4).value(), std::nullopt);
  ASSERT_TRUE(select->step().value());
  EXPECT_EQ(select->get<int>(0).value(), -7);
  EXPECT_EQ(select->get<std::string>(2).value(), "");
  EXPECT_EQ(select->get<Blob>(3).value(), Blob{});
  EXPECT_EQ(select->get<std::optional<int>>(4).value(), 3);
  EXPECT_EQ(select->column_text(5), "text");
  EXPECT_EQ(select->column_text(6), "blob");
  EXPECT_FALSE(select->step().value());
}

TEST_F(DatabaseTest, AnyIntegerTypeBindsAsInteger) {
  auto db = open_database(dir() / "n.sqlite");
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT ?1, ?2, ?3, typeof(?3)");
  ASSERT_TRUE(stmt);
  // These values lie outside a signed 32-bit int (2^33 and 4000000000), and a bool binds as an
  // integer too.
  stmt->bind(1, std::size_t{1} << 33).bind(2, std::uint32_t{4000000000u}).bind(3, true);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->get<std::size_t>(0).value(), std::size_t{1} << 33);
  EXPECT_EQ(stmt->get<std::uint32_t>(1).value(), 4000000000u);
  EXPECT_EQ(stmt->get<bool>(2).value(), true);
  EXPECT_EQ(stmt->column_text(3), "integer");
}

TEST_F(DatabaseTest, CheckedReadsRefuseOtherStorageClasses) {
  auto db = open_database(dir() / "m.sqlite");
  ASSERT_TRUE(db);
  auto row = db->prepare("SELECT NULL, 'text', 1, 1.5, x'00'");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->step().value());
  EXPECT_FALSE(row->get<std::int64_t>(0));       // NULL into a non-optional
  EXPECT_FALSE(row->get<std::int64_t>(1));       // text into an integer
  EXPECT_FALSE(row->get<std::string>(2));        // integer into a text
  EXPECT_FALSE(row->get<std::int64_t>(3));       // real into an integer
  EXPECT_FALSE(row->get<std::string>(4));        // blob into a text
  EXPECT_EQ(row->get<double>(2).value(), 1.0);   // integers widen to real
  auto err = row->get<Blob>(1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, CatalogErrorKind::Db);
  EXPECT_EQ(err.error().code, SQLITE_MISMATCH);
}

TEST_F(DatabaseTest, FailedBindIsReportedByStep) {
  auto db = open_database(dir() / "b.sqlite");
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT ?1");
  ASSERT_TRUE(stmt);
  // Index 2 does not exist in "SELECT ?1". The failed bind is kept and reported by the next step.
  stmt->bind(1, 5).bind(2, 6);
  auto stepped = stmt->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().code, SQLITE_RANGE);
  stmt->reset();
  stmt->bind(1, 5);
  // After reset and a valid bind, the same statement runs.
  EXPECT_TRUE(stmt->step().value());
}

TEST_F(DatabaseTest, EachRowIsReadUntilTheFirstFailure) {
  auto db = open_database(dir() / "r.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE r (x); INSERT INTO r VALUES (1), (2), ('three'), (4)"));
  auto stmt = db->prepare("SELECT x FROM r ORDER BY rowid");
  ASSERT_TRUE(stmt);

  std::vector<std::int64_t> seen;
  ASSERT_TRUE(for_each_row(*stmt, [&](const Statement& row) { seen.push_back(row.column_int64(0)); }));
  // column_int64 turns the text 'three' into 0, so the unchecked reader sees every row.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 0, 4}));

  // A reader's failure ends the loop and comes back unchanged.
  stmt->reset();
  seen.clear();
  auto read = for_each_row(*stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto x = row.get<std::int64_t>(0);
    if (!x) return std::unexpected(x.error());
    seen.push_back(*x);
    return {};
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, SQLITE_MISMATCH);
  // The rows before the mismatch are delivered, and nothing after it.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));

  // So does a failed step.
  auto bad = db->prepare("SELECT ?1");
  ASSERT_TRUE(bad);
  // Binds only index 2, which fails, so the first step of the loop reports SQLITE_RANGE.
  bad->bind(2, 1);
  auto stepped = for_each_row(*bad, [](const Statement&) {});
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().code, SQLITE_RANGE);
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  auto db = open_database(dir() / "t.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (x INTEGER)"));
  {
    // The transaction goes out of scope without a commit, so its insert is rolled back.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(pragma_int(*db, "SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(*db, TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(pragma_int(*db, "SELECT count(*) FROM t"), 1);
}

TEST_F(DatabaseTest, FailedCommitIsRolledBack) {
  auto db = open_database(dir() / "fk.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE p (id INTEGER PRIMARY KEY);"
                          "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = Transaction::begin(*db);
  ASSERT_TRUE(tx);
  // A deferred foreign key is only checked at commit. Row 42 has no parent.
  ASSERT_TRUE(db->execute("INSERT INTO c VALUES (42)"));  // checked at commit
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  // After the failed commit, no transaction is left open and the child row is gone.
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(pragma_int(*db, "SELECT count(*) FROM c"), 0);
}

// A query that never ends on its own.
constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST_F(DatabaseTest, WatcherInterruptsOnceTheFlagIsSet) {
  auto db = open_database(dir() / "i.sqlite");
  ASSERT_TRUE(db);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // A backstop so a broken watcher fails the test instead of hanging it.
  std::atomic<bool> backstop_fired{false};
  std::atomic<bool> finished{false};
  // The handle is taken before the query starts. If the test has not finished within 60 s, the
  // backstop interrupts the query itself and records that it had to.
  std::thread backstop([&, handle = db->interrupt_handle()] {
    if (!test_support::eventually([&] { return finished.load(); }, std::chrono::seconds(60))) {
      backstop_fired = true;
      handle.interrupt();
    }
  });
  {
    auto watcher = spawn_interrupt_watcher(*db, cancel);
    // Sets the flag 50 ms after starting, while the main thread is blocked in the endless query.
    std::thread setter([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel->store(true);
    });
    auto result = db->execute(kEndlessQuery);
    setter.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, SQLITE_INTERRUPT);
  }
  // Set only after the watcher's scope has ended, so the backstop cannot fire during the watcher's
  // lifetime.
  finished = true;
  backstop.join();
  EXPECT_FALSE(backstop_fired);
  // The connection is usable again once the watcher is gone.
  EXPECT_EQ(pragma_int(*db, "SELECT 7"), 7);
}

TEST_F(DatabaseTest, IdleWatcherEndsWithItsGuardAndInterruptsNothing) {
  auto db = open_database(dir() / "w.sqlite");
  ASSERT_TRUE(db);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    auto watcher = spawn_interrupt_watcher(*db, cancel);
    // The watcher runs idle for a while. The bounded 200000-row query must then finish without
    // being interrupted.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_TRUE(db->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
                            "SELECT count(*) FROM c"));
  }
  // Setting the flag after the guard is gone changes nothing.
  cancel->store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(pragma_int(*db, "SELECT 1"), 1);
}

TEST_F(DatabaseTest, InterruptHandleOutlivesItsConnection) {
  auto db = open_database(dir() / "h.sqlite");
  ASSERT_TRUE(db);
  InterruptHandle handle = db->interrupt_handle();
  db->close();
  handle.interrupt();  // must be a harmless no-op
  EXPECT_FALSE(db->is_open());
}

TEST_F(DatabaseTest, CachedStatementsAreReusedResetAndSafeToNest) {
  auto db = open_database(dir() / "cache.sqlite");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  constexpr std::string_view kSql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";

  sqlite3_stmt* first_handle = nullptr;
  {
    auto outer = db->prepare_cached(kSql);
    ASSERT_TRUE(outer);
    // The raw handle is kept to tell whether later borrows get the same statement.
    first_handle = (*outer)->handle();
    (*outer)->bind(1, 2);
    ASSERT_TRUE((*outer)->step().value());
    EXPECT_EQ((*outer)->column_int64(0), 2);
    // Borrowing the same text while it is in use gives another statement.
    auto inner = db->prepare_cached(kSql);
    ASSERT_TRUE(inner);
    EXPECT_NE((*inner)->handle(), first_handle);
  }
  {
    // Returned reset, with its bindings cleared: ?1 is NULL now, so no row.
    auto again = db->prepare_cached(kSql);
    ASSERT_TRUE(again);
    // The first statement comes back after release, and with ?1 now NULL the comparison matches no
    // row.
    EXPECT_EQ((*again)->handle(), first_handle);
    EXPECT_FALSE((*again)->step().value());
  }

  // A statement left mid-iteration holds no lock once released: another
  // connection can still write (rollback journal, where a reader blocks it).
  {
    auto held = db->prepare_cached("SELECT v FROM t");
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->step().value());
  }
  // A second connection to the same file, to test whether a lock is still held.
  auto other = open_database(dir() / "cache.sqlite");
  ASSERT_TRUE(other);
  // A busy timeout of 0 makes any remaining lock fail at once instead of waiting.
  ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 0; INSERT INTO t VALUES (4);"));

  // A borrowed statement may outlive its connection.
  auto orphan = db->prepare_cached(kSql);
  ASSERT_TRUE(orphan);
  db->close();
  // After close, new borrows fail, while the borrowed orphan is still alive.
  EXPECT_FALSE(db->prepare_cached(kSql));
}

TEST(CatalogErrorText, KindsShowTheirPrefixes) {
  struct Case {
    CatalogError error;
    std::string shown;
  };
  const Case cases[] = {
      {CatalogError::db(1, "no such table: x"), "database error: no such table: x"},
      {CatalogError::io(2, "No such file or directory"), "i/o error: No such file or directory"},
      {CatalogError::json("bad"), "json error: bad"},
      {CatalogError::image("bad"), "image error: bad"},
      {CatalogError::exiftool("gone"), "exiftool: gone"},
      {CatalogError::cancelled(), "operation cancelled"},
  };
  // Each error kind renders with its own prefix, and cancelled has fixed text.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.shown);
}

}  // namespace
}  // namespace morvane::catalog

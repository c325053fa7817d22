/*
 * Checks the catalogue migration runner against real SQLite files in a temporary folder. A new
 * catalogue gets all ten scripts recorded in order, and a partly upgraded file is brought to the
 * same schema as a fresh one. A failing script rolls back whole and leaves the runner able to
 * retry. Reopening a catalogue fills in missing file identities. Small helpers read one text
 * column per row, list the known script names and snapshot the schema from sqlite_master, so two
 * files can be compared. Further tests pin how a script name's leading number is parsed and how
 * the applied-migrations report builds its summary and picks the latest entry.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "support/db_test_support.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/migrations.h"

namespace morvane::catalog {
namespace {

using testing::TempFolderTest;
using MigrationsTest = TempFolderTest;

// Runs a query and gathers the first column of every row as text; a prepare failure is recorded as
// a test failure.
std::vector<std::string> strings(Database& db, const char* sql) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().to_string();
  while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
  return out;
}

// Names of the built-in catalogue scripts in the order catalog_migrations() lists them, used as
// the expected contents of schema_migrations.
std::vector<std::string> catalog_names() {
  std::vector<std::string> names;
  for (const auto& m : catalog_migrations()) names.emplace_back(m.file_name);
  return names;
}

// The schema as SQLite stores it, to compare two catalogues.
std::multiset<std::string> schema_of(Database& db) {
  // COALESCE is needed because a NULL sql column would make the whole concatenation NULL; the LIKE
  // filter drops SQLite's own objects such as sqlite_sequence and automatic indexes.
  auto rows = strings(db, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
                          "WHERE name NOT LIKE 'sqlite_%'");
  // A multiset ignores the order in which sqlite_master lists objects, which can differ between a
  // file built in one pass and one upgraded in steps, while still counting duplicates.
  return {rows.begin(), rows.end()};
}

// A sound file gives the single row "ok" from integrity_check and no rows at all from
// foreign_key_check.
void expect_sound(Database& db) {
  EXPECT_EQ(strings(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(strings(db, "PRAGMA foreign_key_check").empty());
}

TEST_F(MigrationsTest, NewCatalogueReachesTheLatestSchemaOnce) {
  const auto path = dir() / "catalog.sqlite";
  // Read before opening, so every applied_at stamp must fall between this and a second reading
  // taken afterwards; both are whole seconds, hence the inclusive GE and LE checks.
  const std::int64_t before = unix_time_secs();
  {
    auto db = open_catalog(path);
    ASSERT_TRUE(db) << db.error().to_string();
    // Pins the script count at ten, so adding a script also means updating the count check after
    // reopening.
    EXPECT_EQ(catalog_names().size(), 10u);
    // Ordering by rowid gives insertion order, which must equal the list order because scripts are
    // recorded as they run.
    EXPECT_EQ(strings(*db, "SELECT filename FROM schema_migrations ORDER BY rowid"), catalog_names());
    auto at = db->prepare("SELECT min(applied_at), max(applied_at) FROM schema_migrations");
    ASSERT_TRUE(at->step().value());
    EXPECT_GE(at->column_int64(0), before);
    EXPECT_LE(at->column_int64(1), unix_time_secs());
    expect_sound(*db);
  }
  // Reopening must not rerun anything: the row count stays at ten and a direct run_migrations call
  // returns an empty list of newly applied names.
  auto again = open_catalog(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(strings(*again, "SELECT count(*) FROM schema_migrations"), std::vector<std::string>{"10"});
  EXPECT_TRUE(run_migrations(*again, catalog_migrations()).value().empty());
  // WAL stays in the file for connections opened otherwise.
  auto plain = open_database_read_only(path);
  ASSERT_TRUE(plain);
  EXPECT_EQ(strings(*plain, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(MigrationsTest, CatalogueMissingTheLastScriptsIsBroughtUp) {
  auto fresh = open_catalog(dir() / "fresh.sqlite");
  ASSERT_TRUE(fresh);

  auto old = open_database(dir() / "old.sqlite");
  ASSERT_TRUE(old);
  const auto all = catalog_migrations();
  // The old file first gets only the first eight scripts; run_migrations returns the names it
  // applied in that call, so the full run afterwards must report just the ninth and tenth.
  ASSERT_EQ(run_migrations(*old, all.first(8)).value().size(), 8u);
  auto applied = run_migrations(*old, all);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(*applied, (std::vector<std::string>{"9_record_skipped_scan_files.sql", "10_track_filesystem_changes.sql"}));
  // The upgraded file must end with the same tables, indexes and triggers, with identical SQL
  // text, as a catalogue built in one pass.
  EXPECT_EQ(schema_of(*old), schema_of(*fresh));
  expect_sound(*old);
}

TEST_F(MigrationsTest, FailingScriptLeavesNothingHalfApplied) {
  // The broken script first creates a table and then fails, so if a script were not applied as one
  // unit, half_done would remain behind.
  const Migration list[] = {
      {"1_first.sql", "CREATE TABLE first_table (x INTEGER);"},
      {"2_broken.sql", "CREATE TABLE half_done (x INTEGER); INSERT INTO no_such_table VALUES (1);"},
      {"3_after.sql", "CREATE TABLE after_table (x INTEGER);"},
  };
  auto db = open_database(dir() / "m.sqlite");
  ASSERT_TRUE(db);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the next run tries the failing step again
    // Only the first pass records 1_first.sql; on the second pass it is already recorded, so the
    // runner goes straight to 2_broken.sql and must fail in exactly the same way.
    auto result = run_migrations(*db, list);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CatalogErrorKind::Db);
    EXPECT_EQ(result.error().code, SQLITE_ERROR);
    EXPECT_EQ(result.error().text.rfind("migration 2_broken.sql failed: ", 0), 0u) << result.error().text;
    EXPECT_NE(result.error().text.find("no_such_table"), std::string::npos);
    EXPECT_EQ(result.error().to_string().rfind("database error: migration 2_broken.sql failed: ", 0), 0u);
    // Only the first script is recorded; 3_after.sql never runs because the runner stops at the
    // first failure.
    EXPECT_EQ(strings(*db, "SELECT filename FROM schema_migrations"), std::vector<std::string>{"1_first.sql"});
    // half_done is absent, so the broken script's CREATE TABLE was rolled back together with its
    // failing INSERT.
    EXPECT_EQ(strings(*db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'schema_migrations' "
                           "ORDER BY name"),
              std::vector<std::string>{"first_table"});
    // No transaction may stay open after the failure, or later work on this connection would run
    // inside it.
    EXPECT_FALSE(db->in_transaction());
  }
}

// Rows with a NULL or empty uuid must receive fresh lowercase version-4 UUID text when the
// catalogue is next opened: index 14 holds the version digit 4 and index 19 the variant digit, one
// of 8, 9, a or b. A non-UUID value and an uppercase UUID are left as they are.
TEST_F(MigrationsTest, OpenCatalogGivesMissingFileIdentities) {
  const auto path = dir() / "catalog.sqlite";
  {
    // Opened in its own block so this connection is closed before the file is reopened.
    auto db = open_catalog(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        "INSERT INTO sources (id, path, label, added_at) VALUES (1, '/photos', 'Photos', 0);"
        "INSERT INTO files (id, source_id, rel_path, name, ext, kind, size, mtime_ms, scanned_at, uuid) VALUES"
        " (1, 1, 'a.jpg', 'a.jpg', 'jpg', 'photo', 1, 1, 1, NULL),"
        " (2, 1, 'b.jpg', 'b.jpg', 'jpg', 'photo', 1, 1, 1, ''),"
        " (3, 1, 'c.jpg', 'c.jpg', 'jpg', 'photo', 1, 1, 1, 'not-a-uuid'),"
        " (4, 1, 'd.jpg', 'd.jpg', 'jpg', 'photo', 1, 1, 1, 'ABCDEF00-0000-4000-8000-000000000000');"));
  }
  auto db = open_catalog(path);
  ASSERT_TRUE(db);
  auto uuids = strings(*db, "SELECT uuid FROM files ORDER BY id");
  ASSERT_EQ(uuids.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_TRUE(base::is_uuid_text(uuids[i])) << uuids[i];
    EXPECT_EQ(uuids[i][14], '4');
    EXPECT_NE(std::string("89ab").find(uuids[i][19]), std::string::npos);
    for (char c : uuids[i]) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  }
  // Each filled row gets its own value rather than one shared UUID.
  EXPECT_NE(uuids[0], uuids[1]);
  EXPECT_EQ(uuids[2], "not-a-uuid");
  EXPECT_EQ(uuids[3], "ABCDEF00-0000-4000-8000-000000000000");
}

// Digits before the first underscore are read as an unsigned 32-bit number; anything else gives 0.
// For example, "12.sql" has no underscore, "3a_x.sql" has a non-digit before it, and
// "4294967296_big.sql" exceeds 4294967295, so it gives 0 instead of wrapping.
TEST(MigrationVersion, LeadingNumberBeforeTheFirstUnderscore) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"1_create_catalog_tables.sql", 1}, {"10_track_filesystem_changes.sql", 10},
      {"abc_1.sql", 0},                   {"_x.sql", 0},
      {"12.sql", 0},                      {"4294967295_max.sql", 4294967295u},
      {"4294967296_big.sql", 0},          {"3a_x.sql", 0},
  };
  for (auto [name, version] : cases) EXPECT_EQ(migration_version(name), version) << name;
}

TEST_F(MigrationsTest, ReportSummarisesGroupsAndLatest) {
  // The sync scripts have empty SQL because the report only looks at names.
  const Migration sync_list[] = {{"2_sync_a.sql", ""}, {"4_sync_b.sql", ""}};
  auto db = open_database(dir() / "r.sqlite");
  ASSERT_TRUE(db);
  const MigrationGroup groups[] = {{"catalog", catalog_migrations()}, {"sync", sync_list}};

  auto empty = list_applied_migrations(*db, groups);
  ASSERT_TRUE(empty) << empty.error().to_string();
  // Each group is shown as its name and a number, joined by a middle dot; with nothing applied,
  // every number is 0 and there is no latest entry.
  EXPECT_EQ(empty->summary, "catalog 0 \u00b7 sync 0");
  EXPECT_FALSE(empty->latest);

  ASSERT_TRUE(db->execute(
      "INSERT INTO schema_migrations VALUES ('1_create_catalog_tables.sql', 100), ('3_record_thumbnail_failures.sql', 200),"
      " ('2_sync_a.sql', 300), ('4_sync_b.sql', 300), ('99_unknown.sql', 50);"));
  auto report = list_applied_migrations(*db, groups);
  ASSERT_TRUE(report);
  // Each number is the highest leading number applied in that group, not a row count: catalog has
  // 1 and 3 applied, which gives 3, and sync has 2 and 4, which gives 4. 99_unknown.sql belongs to
  // no group and leaves the summary unchanged.
  EXPECT_EQ(report->summary, "catalog 3 \u00b7 sync 4");
  // Equal times: the higher leading number is latest.
  EXPECT_EQ(report->latest, (base::AppliedMigration{"4_sync_b.sql", 300}));

  // A name no group lists can still be the latest.
  ASSERT_TRUE(db->execute("INSERT INTO schema_migrations VALUES ('x_unlisted.sql', 400)"));
  // x_unlisted.sql parses to version 0 yet wins on its later time, so applied time decides first
  // and the leading number only breaks ties.
  EXPECT_EQ(list_applied_migrations(*db, groups)->latest, (base::AppliedMigration{"x_unlisted.sql", 400}));
}

// The report must be built without writing, since open_catalog has already created and filled
// schema_migrations and the reader cannot change it.
TEST_F(MigrationsTest, ReportWorksOnReadOnlyConnection) {
  const auto path = dir() / "catalog.sqlite";
  ASSERT_TRUE(open_catalog(path));
  auto reader = open_database_read_only(path);
  ASSERT_TRUE(reader);
  const MigrationGroup groups[] = {{"catalog", catalog_migrations()}};
  auto report = list_applied_migrations(*reader, groups);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->summary, "catalog 10");
  ASSERT_TRUE(report->latest);
}

}  // namespace
}  // namespace morvane::catalog

// The agent's catalogue additions: versions from one sequence, deletion
// bits, own-row counts and created versions, with SQLite's clock set by the
// test through a wrapping file-system layer.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "morvane/agent/state/migrations.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/database/migrations.h"
#include "support/catalog_rows.h"
#include "support/clock_vfs.h"

namespace morvane::agent {
namespace {

using namespace testing;

// The clock's starting value in Unix milliseconds, set again in each SetUp so that versions
// stamped from the clock can be predicted.
constexpr std::int64_t T = 1'700'000'000'000;
// One hour in milliseconds, used to set the clock back past every version already handed out.
constexpr std::int64_t kHourMs = 3'600'000;

// Each test gets a fresh temporary folder holding a catalogue that is opened through ClockVfs,
// prepared, and carrying the agent's migrations.
class SyncTriggers : public ::testing::Test {
 protected:
  // ClockVfs::instance() is one object for the whole process, so setting the clock here cancels
  // any advance_ms left over from an earlier test.
  void SetUp() override {
    auto made = base::TempDir::create("morvane-sync-test");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    ClockVfs::instance().set_unix_ms(T);
    // The URI makes julianday('now') inside the triggers read the test's clock rather than the
    // real time.
    auto db = catalog::open_database(ClockVfs::uri(tmp_->path() / "catalog.sqlite"));
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(catalog::prepare_catalog(*db));
    // The agent's scripts run on top of the prepared catalogue; RecordedScriptsAreNotRunAgain runs
    // them a second time.
    auto applied = catalog::run_migrations(*db, agent_catalog_migrations());
    ASSERT_TRUE(applied) << applied.error().to_string();
    db_.emplace(std::move(*db));
  }

  catalog::Database& db() { return *db_; }
  // The table name is pasted into the SQL because identifiers cannot be bound; callers pass only
  // literal table names.
  std::int64_t version_of(std::string_view table, std::int64_t id) {
    return query_int(db(), "SELECT sync_version FROM " + std::string(table) + " WHERE id = ?1", id);
  }
  // Answers 0 when sync_versions has no row for the table, because query_int defaults to 0.
  std::int64_t table_version(std::string_view table) {
    return query_int(db(), "SELECT version FROM sync_versions WHERE table_name = ?1", table);
  }
  std::int64_t row_count(std::string_view table) {
    return query_int(db(), "SELECT row_count FROM sync_versions WHERE table_name = ?1", table);
  }
  // The clock as the version allocation reads it (julianday in doubles,
  // truncated), through the same layer.
  std::int64_t clock_reading() {
    // 2440587.5 is the Julian day of the Unix epoch and 86400000 is the number of milliseconds in
    // a day. Rounding in doubles can leave this one below the millisecond that was set, which is
    // why the first sequence check allows a gap of 1.
    return query_int(db(), "SELECT CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)");
  }
  // The highest version across all tables, or 0 when nothing has been stamped yet (MAX over no
  // rows is NULL, which reads as 0).
  std::int64_t catalog_version() { return query_int(db(), "SELECT MAX(version) FROM sync_versions"); }
  // nullopt means no word row exists for any owner. A word that exists only for another owner
  // reads as 0, because the second query filters on owner 0 and finds no row.
  std::optional<std::int64_t> mask_of(std::string_view table, std::int64_t word) {
    if (query_int(db(), "SELECT COUNT(*) FROM delete_bitmaps WHERE table_name = ?1 AND word = ?2", table, word) == 0) {
      return std::nullopt;
    }
    return query_int(db(), "SELECT mask FROM delete_bitmaps WHERE owner_id = 0 AND table_name = ?1 AND word = ?2",
                     table, word);
  }

 private:
  // Declared before db_, so members are destroyed in reverse order and the database goes before
  // the folder that holds it.
  std::optional<base::TempDir> tmp_;
  std::optional<catalog::Database> db_;
};

// 9 tables times 3 kinds of write gives the 27 triggers. Every counter starts at 0.
TEST_F(SyncTriggers, TwentySevenTriggersNamedAfterTableAndWrite) {
  const char* tables[] = {"sources",   "files",      "media_metadata",     "content",         "content_fingerprint",
                          "thumbnails", "integrity_runs", "integrity_findings", "folder_summaries"};
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'sync_%'"), 27);
  for (const char* table : tables) {
    for (const char* write : {"insert", "update", "delete"}) {
      const std::string name = std::string("sync_") + table + "_" + write;
      EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name=?1 AND tbl_name=?2",
                          name, table),
                1)
          << name;
    }
    EXPECT_EQ(row_count(table), 0);
    EXPECT_EQ(table_version(table), 0);
  }
}

TEST_F(SyncTriggers, VersionsFormOneSequenceAcrossTablesAndClockChanges) {
  // First insert takes the clock reading.
  const std::int64_t r0 = clock_reading();
  // The reading should equal T, allowing 1 ms for the double truncation in clock_reading.
  ASSERT_NEAR(static_cast<double>(r0), static_cast<double>(T), 1.0);
  const std::int64_t c1 = insert_content(db(), "a");
  // The version is the larger of the clock and the previous highest plus one; with nothing before
  // it, the clock reading r0 wins.
  EXPECT_EQ(version_of("content", c1), r0);
  EXPECT_EQ(table_version("content"), r0);
  EXPECT_EQ(row_count("content"), 1);

  // One statement, three rows: the clock is read once per step, so the
  // previous highest plus 1, 2 and 3.
  exec(db(),
       "INSERT INTO sources (path, label, added_at) SELECT '/p/' || value, 'l', 1 FROM json_each('[1,2,3]')");
  // The clock stays at r0 for the whole statement, so r0 + 1 is the larger value for the first
  // row, then r0 + 2 and r0 + 3.
  EXPECT_EQ(query_int(db(), "SELECT MIN(sync_version) FROM sources"), r0 + 1);
  EXPECT_EQ(query_int(db(), "SELECT MAX(sync_version) FROM sources"), r0 + 3);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(DISTINCT sync_version) FROM sources"), 3);
  EXPECT_EQ(row_count("sources"), 3);

  // A later clock reading wins over the previous highest plus one.
  ClockVfs::instance().advance_ms(1000);
  const std::int64_t r1 = clock_reading();
  // The clock is now r0 + 1000, well above r0 + 3, so the next insert takes r1 itself.
  ASSERT_GT(r1, r0 + 3);
  const std::int64_t c2 = insert_content(db(), "b");
  EXPECT_EQ(version_of("content", c2), r1);

  // The clock set back an hour: every table still gets versions above
  // every version handed out before, in turn.
  ClockVfs::instance().advance_ms(-kHourMs);
  // The clock now reads about r1 − 3,600,000, below every earlier version, so each write across
  // four tables gets the previous highest plus one: r1 + 1 through r1 + 5.
  std::vector<std::int64_t> handed_out;
  const std::int64_t s = insert_source(db(), "/q");
  handed_out.push_back(version_of("sources", s));
  const std::int64_t c3 = insert_content(db(), "c");
  handed_out.push_back(version_of("content", c3));
  // An update stamps the same row again with a new version.
  exec(db(), "UPDATE sources SET label = 'x' WHERE id = ?1", s);
  handed_out.push_back(version_of("sources", s));
  const std::int64_t run =
      insert_row(db(), "INSERT INTO integrity_runs (run_id, started_at, state) VALUES ('r', 1, 'verifying')");
  handed_out.push_back(version_of("integrity_runs", run));
  exec(db(), "DELETE FROM content WHERE id = ?1", c3);
  // A delete leaves no row behind, so its version is read from the content bitmap word; this is
  // the only content deletion in the test, so there is one such row.
  handed_out.push_back(query_int(db(), "SELECT sync_version FROM delete_bitmaps WHERE table_name = 'content'"));
  EXPECT_EQ(handed_out, (std::vector<std::int64_t>{r1 + 1, r1 + 2, r1 + 3, r1 + 4, r1 + 5}));
  // sync_versions keeps the highest version, so the catalogue version equals the last one handed
  // out.
  EXPECT_EQ(catalog_version(), handed_out.back());
}

TEST_F(SyncTriggers, UpdatesStampUnlessTheyWriteTheVersionThemselves) {
  const std::int64_t id = insert_content(db(), "a");
  ClockVfs::instance().advance_ms(5);
  const std::int64_t later = clock_reading();
  // With the clock 5 ms ahead, the reading is above the insert's version, so the reading wins.
  exec(db(), "UPDATE content SET size_bytes = size_bytes WHERE id = ?1", id);  // same values: still a change
  EXPECT_EQ(version_of("content", id), later);
  EXPECT_EQ(table_version("content"), later);
  EXPECT_EQ(row_count("content"), 1);

  // An update that sets sync_version itself keeps that value and leaves the table's version where
  // it was.
  exec(db(), "UPDATE content SET sync_version = 42 WHERE id = ?1", id);
  EXPECT_EQ(version_of("content", id), 42);
  EXPECT_EQ(table_version("content"), later);

  // An upsert that ends in its update branch counts as an update.
  ClockVfs::instance().advance_ms(5);
  const std::int64_t latest = clock_reading();
  // x'61' is the byte of "a" and 10 is the size insert_content writes, so this insert conflicts
  // with row id and runs the update branch.
  exec(db(),
       "INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (x'61', 10, 1) "
       "ON CONFLICT (owner_id, exact_algo, exact_digest, size_bytes) DO UPDATE SET created_at = 2");
  EXPECT_EQ(version_of("content", id), latest);
  // The upsert added no row, so the count stays at 1.
  EXPECT_EQ(row_count("content"), 1);
}

TEST_F(SyncTriggers, RowsOfOtherOwnersAreLeftAsTheyCame) {
  // Owner 2's row keeps its given sync_version of 777. Its update and delete below stamp nothing,
  // set no bit and count nothing.
  const std::int64_t id = insert_row(
      db(), "INSERT INTO content (owner_id, origin_id, exact_digest, size_bytes, created_at, sync_version) "
            "VALUES (2, 9, x'00', 1, 1, 777)");
  exec(db(), "UPDATE content SET size_bytes = 2 WHERE id = ?1", id);
  exec(db(), "DELETE FROM content WHERE id = ?1", id);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM delete_bitmaps"), 0);
  EXPECT_EQ(table_version("content"), 0);
  EXPECT_EQ(row_count("content"), 0);

  const std::int64_t kept = insert_row(
      db(), "INSERT INTO content (owner_id, exact_digest, size_bytes, created_at, sync_version) VALUES (2, x'01', 1, 1, 5)");
  exec(db(), "UPDATE content SET size_bytes = 3 WHERE id = ?1", kept);
  // After an update, another owner's version is still the value it was inserted with.
  EXPECT_EQ(version_of("content", kept), 5);
}

// A row id maps to bitmap word id >> 6 and bit id & 63. For example, ids 1 and 2 give word 0 with
// mask 2 | 4 = 6, and id 130 gives word 2, bit 2, mask 4.
TEST_F(SyncTriggers, DeletionsSetTheirBitsWordByWord) {
  struct Case {
    std::vector<std::int64_t> deleted;  // own content rows, ids 1..130 exist
    // The bitmap word that the deleted ids fall into.
    std::int64_t word;
    // That word's expected mask for owner 0.
    std::int64_t mask;
  } cases[] = {
      {{1, 2}, 0, 6},
      {{63}, 0, std::numeric_limits<std::int64_t>::min()},  // bit 63 alone reads negative
      {{64}, 1, 1},
      {{64, 127}, 1, 1 | std::numeric_limits<std::int64_t>::min()},
      {{130}, 2, 4},
  };
  for (const auto& c : cases) {
    // Deleting the rows fires the delete triggers, so the bitmaps are cleared after it. Resetting
    // sqlite_sequence makes the ids start again at 1, and every table's row_count is set back to
    // 0.
    exec(db(), "DELETE FROM content");
    exec(db(), "DELETE FROM delete_bitmaps");
    exec(db(), "DELETE FROM sqlite_sequence WHERE name = 'content'");
    exec(db(), "UPDATE sync_versions SET row_count = 0");
    // Inserts 130 own rows in one statement; each digest is the text of its number, so the rows do
    // not collide.
    exec(db(),
         "INSERT INTO content (exact_digest, size_bytes, created_at) SELECT CAST(value AS BLOB), 1, 1 "
         "FROM json_each(?1)",
         std::string("[") + [] {
           std::string s;
           // Builds "1,2,…,130", which is wrapped in brackets to form the JSON array.
           for (int i = 1; i <= 130; ++i) s += (i > 1 ? "," : "") + std::to_string(i);
           return s;
         }() + "]");
    // Confirms that the ids are 1 to 130, so the expected words and bits hold.
    ASSERT_EQ(query_int(db(), "SELECT MAX(id) FROM content"), 130);
    for (std::int64_t id : c.deleted) exec(db(), "DELETE FROM content WHERE id = ?1", id);
    // Failures are labelled with the first deleted id of the case.
    EXPECT_EQ(mask_of("content", c.word), c.mask) << c.deleted.front();
    // Each case deletes ids within one word, so exactly one word row exists.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM delete_bitmaps"), 1);
    EXPECT_EQ(row_count("content"), 130 - static_cast<std::int64_t>(c.deleted.size()));
    const std::int64_t word_version =
        query_int(db(), "SELECT sync_version FROM delete_bitmaps WHERE table_name = 'content'");
    // Each deletion restamps the word, so the word carries the highest version in the catalogue.
    EXPECT_EQ(word_version, catalog_version()) << "the word carries the latest deletion's version";
  }
}

TEST_F(SyncTriggers, OwnRowCountsFollowInsertsUpdatesDeletesAndCascades) {
  const std::int64_t source = insert_source(db(), "/p");
  const std::int64_t other = insert_source(db(), "/q");
  std::vector<std::int64_t> files;
  for (int i = 0; i < 3; ++i) {
    // Three own files in the first source, each with its own thumbnail.
    files.push_back(insert_file(db(), source, {"f" + std::to_string(i)}));
    insert_thumbnail(db(), files.back(), 100, 5000);
  }
  const std::int64_t kept = insert_file(db(), other, {"k"});
  FileRow peer("peer");
  peer.owner_id = 3;  // not counted
  // The peer file stays in the table but is left out of the counts, so files counts 3 + kept = 4.
  insert_file(db(), other, peer);
  EXPECT_EQ(row_count("files"), 4);
  EXPECT_EQ(row_count("thumbnails"), 3);

  // Updating every file changes no count.
  exec(db(), "UPDATE files SET size = 7");
  EXPECT_EQ(row_count("files"), 4);

  // Deleting the folder cascades to its files and their thumbnails.
  exec(db(), "DELETE FROM sources WHERE id = ?1", source);
  // Of the sources only `other` remains. Of the files only `kept` counts, because the peer file
  // belongs to owner 3. The cascade removed all three thumbnails.
  EXPECT_EQ(row_count("sources"), 1);
  EXPECT_EQ(row_count("files"), 1);
  EXPECT_EQ(row_count("thumbnails"), 0);
  std::int64_t files_mask = 0;
  // The ids here are all below 64, so every deleted file sets its bit in word 0.
  for (auto id : files) files_mask |= std::int64_t{1} << (id & 63);
  EXPECT_EQ(mask_of("files", 0), files_mask);
  // The thumbnails had ids 1, 2 and 3, which gives bits 1 to 3.
  EXPECT_EQ(mask_of("thumbnails", 0), 0b1110);
  EXPECT_EQ(mask_of("sources", 0), std::int64_t{1} << source);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM files WHERE owner_id = 0"), row_count("files"));
  // Only `kept` remains among the own files.
  EXPECT_EQ(query_int(db(), "SELECT id FROM files WHERE owner_id = 0"), kept);
}

TEST_F(SyncTriggers, CreatedVersionIsTheFirstVersionAndStays) {
  const std::int64_t source = insert_source(db(), "/p");
  const std::int64_t file = insert_file(db(), source, {"a"});
  const std::int64_t thumb = insert_thumbnail(db(), file, 1, 1);
  const std::int64_t created = query_int(db(), "SELECT created_version FROM files WHERE id = ?1", file);
  // On insert, created_version equals the first sync_version.
  EXPECT_EQ(created, version_of("files", file));
  EXPECT_EQ(query_int(db(), "SELECT created_version FROM thumbnails WHERE id = ?1", thumb), version_of("thumbnails", thumb));

  ClockVfs::instance().advance_ms(50);
  const std::int64_t later = clock_reading();
  exec(db(), "UPDATE files SET size = 9 WHERE id = ?1", file);
  EXPECT_EQ(version_of("files", file), later);
  // A later update moves sync_version to the new reading but leaves created_version alone.
  EXPECT_EQ(query_int(db(), "SELECT created_version FROM files WHERE id = ?1", file), created);
}

TEST_F(SyncTriggers, VaultIndexKeepsOneMatchPerContentAndCascades) {
  const std::int64_t item = insert_row(
      db(), "INSERT INTO vault_item (vault_id, digest, size_bytes, kind, name, item_key, meta_key, meta_json) "
            "VALUES ('v', x'01', 1, 'photo', 'a.jpg', 'items/a', 'meta/a', '{}')");
  exec(db(), "INSERT INTO vault_fingerprint VALUES (?1, 'pdq', 1, x'00')", item);
  exec(db(), "INSERT INTO vault_match VALUES (x'02', 5, ?1, 'exact', 100, 1)", item);
  // This is called directly instead of through exec, so the expected failure does not trip
  // insert_row's EXPECT_TRUE. A second match for the same (x'02', 5) is refused.
  EXPECT_FALSE(db().execute("INSERT INTO vault_match VALUES (x'02', 5, 1, 'similar', 91, 1)"));
  exec(db(), "DELETE FROM vault_item WHERE id = ?1", item);
  // Deleting the item cascades to its fingerprint and its match.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM vault_fingerprint"), 0);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM vault_match"), 0);
  // None of these vault writes touched sync_versions.
  EXPECT_EQ(catalog_version(), 0) << "the vault index is not synchronized";
}

TEST_F(SyncTriggers, RecordedScriptsAreNotRunAgain) {
  auto again = catalog::run_migrations(db(), agent_catalog_migrations());
  ASSERT_TRUE(again) << again.error().to_string();
  // An empty result means no script was applied a second time.
  EXPECT_TRUE(again->empty());
}

}  // namespace
}  // namespace morvane::agent

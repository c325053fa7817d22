// The catalogue schema's constraints, cascades, triggers and data steps,
// exercised on real catalogue files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/db_test_support.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/migrations.h"

namespace morvane::catalog {
namespace {

using testing::TempFolderTest;

// Seed loaded into every SchemaTest catalogue, whose fixed ids the tests rely on. It holds owner
// 1, volume 1 used by source 1, a second local source 2, and content 1. It also holds metadata 1
// with an exif capture time of 1000 and file 1 in source 1 linked to both. Finally, asset 1 has
// representation 1 of content 1.
constexpr const char* kSeed = R"sql(
INSERT INTO owners (id, agent_uuid) VALUES (1, 'agent-b');
INSERT INTO volume (id, uuid, created_at) VALUES (1, 'vol-1', 0);
INSERT INTO sources (id, path, label, added_at, volume_id) VALUES (1, '/photos', 'Photos', 0, 1);
INSERT INTO sources (id, path, label, added_at) VALUES (2, '/more', 'More', 0);
INSERT INTO content (id, exact_digest, size_bytes, created_at) VALUES (1, x'01', 1, 0);
INSERT INTO media_metadata (id, taken_at, taken_source) VALUES (1, 1000, 'exif');
INSERT INTO files (id, source_id, rel_path, name, ext, kind, size, mtime_ms, scanned_at, metadata_id, content_id)
  VALUES (1, 1, 'a.jpg', 'a.jpg', 'jpg', 'photo', 1, 1, 1, 1, 1);
INSERT INTO media_asset (id, uuid, media_type, created_at, updated_at) VALUES (1, 'asset-1', 'photo', 0, 0);
INSERT INTO media_representation (id, asset_id, content_id, created_at) VALUES (1, 1, 1, 0);
)sql";

// Opens a fully migrated catalogue in the temp folder and loads the seed before each test; db_ is
// the connection every helper and test uses.
class SchemaTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    auto db = open_catalog(dir() / "catalog.sqlite");
    ASSERT_TRUE(db) << db.error().to_string();
    // Moved into the member so the connection outlives SetUp.
    db_ = std::move(*db);
    ASSERT_TRUE(db_.execute(kSeed));
  }

  // Returns the first column of the first row as an integer and expects the query to produce at
  // least one row.
  std::int64_t count(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().to_string();
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  // Same as count but returns text, mapping SQL NULL to the literal "NULL" so tests can tell NULL
  // apart from an empty string.
  std::string text(const std::string& sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().to_string();
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->is_null(0) ? "NULL" : stmt->column_text(0);
  }

  Database db_;
};

// Start of a files insert naming the eight required columns; callers close the column list
// themselves, either with ")" or with extra columns such as ", metadata_id)".
constexpr const char* kFile = "INSERT INTO files (source_id, rel_path, name, ext, kind, size, mtime_ms, scanned_at";

TEST_F(SchemaTest, ConstraintsAcceptAndRefuse) {
  // setup runs first when non-empty and must succeed; statement is the one under test, and
  // accepted says whether it must succeed or be refused.
  struct Case {
    const char* what;
    std::string setup;
    std::string statement;
    bool accepted;
  };
  const std::string file = kFile;
  // Cases mostly come in pairs, one refused and a close variant accepted, so each rule is pinned
  // both for existing and for how far it reaches. For example, rel_path a.jpg is refused again in
  // source 1 but allowed in source 2. The refusal of a file in source 9 shows that foreign keys
  // are enforced on catalogue connections.
  const Case cases[] = {
      {"same path in one folder", "", file + ") VALUES (1, 'a.jpg', 'a', 'jpg', 'photo', 1, 1, 1)", false},
      {"same path in another folder", "", file + ") VALUES (2, 'a.jpg', 'a', 'jpg', 'photo', 1, 1, 1)", true},
      {"file in a missing folder", "", file + ") VALUES (9, 'x.jpg', 'x', 'jpg', 'photo', 1, 1, 1)", false},
      {"volume still used by a folder", "", "DELETE FROM volume WHERE id = 1", false},
      {"two remote folders with one identity",
       "INSERT INTO sources (path, label, added_at, kind, agent_uuid, remote_folder_uuid) "
       "VALUES ('agent://b/1', 'r', 0, 'remote', 'b', 'f1')",
       "INSERT INTO sources (path, label, added_at, kind, agent_uuid, remote_folder_uuid) "
       "VALUES ('agent://b/2', 'r', 0, 'remote', 'b', 'f1')",
       false},
      {"local folders without remote identity", "",
       "INSERT INTO sources (path, label, added_at) VALUES ('/third', 't', 0)", true},
      {"same folder path for one owner", "", "INSERT INTO sources (path, label, added_at) VALUES ('/photos', 'p', 0)",
       false},
      {"same folder path for another owner", "",
       "INSERT INTO sources (owner_id, path, label, added_at) VALUES (1, '/photos', 'p', 0)", true},
      {"second thumbnail of a file",
       "INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
       "VALUES (1, 'still', 'k1', 1, 1, 1, 0)",
       "INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
       "VALUES (1, 'still', 'k2', 1, 1, 1, 0)",
       false},
      {"same bytes for one owner", "", "INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (x'01', 1, 0)",
       false},
      {"same bytes for another owner", "",
       "INSERT INTO content (owner_id, exact_digest, size_bytes, created_at) VALUES (1, x'01', 1, 0)", true},
      {"same fingerprint version twice",
       "INSERT INTO content_fingerprint (content_id, algo, version, computed_at) VALUES (1, 'pdq', 1, 0)",
       "INSERT INTO content_fingerprint (content_id, algo, version, computed_at) VALUES (1, 'pdq', 1, 0)", false},
      {"new fingerprint version beside the old",
       "INSERT INTO content_fingerprint (content_id, algo, version, computed_at) VALUES (1, 'pdq', 1, 0)",
       "INSERT INTO content_fingerprint (content_id, algo, version, computed_at) VALUES (1, 'pdq', 2, 0)", true},
      {"origin held twice by one owner",
       "INSERT INTO content (owner_id, origin_id, exact_digest, size_bytes, created_at) VALUES (1, 7, x'02', 1, 0)",
       "INSERT INTO content (owner_id, origin_id, exact_digest, size_bytes, created_at) VALUES (1, 7, x'03', 1, 0)",
       false},
      {"many rows without origin", "INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (x'02', 1, 0)",
       "INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (x'03', 1, 0)", true},
      {"content still used by a file", "", "DELETE FROM content WHERE id = 1", false},
      {"content still represented", "UPDATE files SET content_id = NULL", "DELETE FROM content WHERE id = 1", false},
      {"open review with another id", "",
       "INSERT INTO open_duplicate_result (id, scanned_files, exact_groups, similar_groups, duplicate_files, "
       "reclaimable_bytes, threshold, elapsed_ms) VALUES (2, 0, 0, 0, 0, 0, 0.9, 0)",
       false},
      {"second open review",
       "INSERT INTO open_duplicate_result (scanned_files, exact_groups, similar_groups, duplicate_files, "
       "reclaimable_bytes, threshold, elapsed_ms) VALUES (0, 0, 0, 0, 0, 0.9, 0)",
       "INSERT INTO open_duplicate_result (scanned_files, exact_groups, similar_groups, duplicate_files, "
       "reclaimable_bytes, threshold, elapsed_ms) VALUES (0, 0, 0, 0, 0, 0.9, 0)",
       false},
      {"terms version acknowledged twice", "INSERT INTO agreements VALUES (1, 0, '1.0')",
       "INSERT INTO agreements VALUES (1, 5, '1.1')", false},
      {"new terms version", "INSERT INTO agreements VALUES (1, 0, '1.0')", "INSERT INTO agreements VALUES (2, 5, '1.1')",
       true},
  };
  // SCOPED_TRACE puts the case's description on every failure reported inside this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in its own transaction that is rolled back at the end, so setups and accepted
    // statements never leak into the next case and the seed stays as loaded.
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    if (!c.setup.empty()) {
      ASSERT_TRUE(db_.execute(c.setup)) << "setup";
    }
    auto result = db_.execute(c.statement);
    EXPECT_EQ(result.has_value(), c.accepted) << (result ? "accepted" : result.error().to_string());
    if (!result) {
      // Extended result codes keep the primary code in the low byte, so masking with 0xff accepts
      // any kind of constraint refusal, whether unique, foreign key, check or similar, but not
      // other errors such as a misspelt column.
      EXPECT_EQ(result.error().code & 0xff, 19 /* SQLITE_CONSTRAINT */) << result.error().to_string();
    }
    ASSERT_TRUE(tx->rollback());
  }
}

// Deleting source 1 must remove file 1 and every row keyed by that file or that source, while
// location_event and folder_summaries rows survive as history.
TEST_F(SchemaTest, DeletingAFolderTakesItsRowsButNotItsHistory) {
  ASSERT_TRUE(db_.execute(R"sql(
    INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at)
      VALUES (1, 'still', 'k', 1, 1, 1, 0);
    INSERT INTO file_facts VALUES (1, 'width', 10, NULL, 1, 1);
    INSERT INTO scan_skipped VALUES (1, 0, 'Skipped by user during scan');
    INSERT INTO fs_object_identity VALUES (1, 'source:1', x'01', NULL, 1, 1, 0);
    INSERT INTO fs_watch_state (source_id, state, updated_at) VALUES (1, 'watching', 0);
    INSERT INTO fs_dirty_scope VALUES (1, '', 1, 'overflow', 0);
    INSERT INTO fs_dir_identity (source_id, rel_dir) VALUES (1, 'sub');
    INSERT INTO scan_observation VALUES (1, 1, 'a.jpg', 'a.jpg', 'jpg', 'photo', 1, 1, 0, NULL, NULL);
    INSERT INTO scan_incomplete_dir VALUES (1, 1, 'locked', 'permission denied');
    INSERT INTO location_event (source_id, rel_path, event, at) VALUES (1, 'a.jpg', 'missing', 0);
    INSERT INTO folder_summaries (folder_uuid) VALUES ('f-1');
  )sql"));
  // The script above inserts nothing into file_calendar; its one row comes from the seed's file,
  // which already has metadata.
  ASSERT_EQ(count("SELECT count(*) FROM file_calendar"), 1);
  ASSERT_TRUE(db_.execute("DELETE FROM sources WHERE id = 1"));
  for (const char* table : {"files", "thumbnails", "file_facts", "file_calendar", "scan_skipped", "fs_object_identity",
                            "fs_watch_state", "fs_dirty_scope", "fs_dir_identity", "scan_observation",
                            "scan_incomplete_dir"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT count(*) FROM location_event"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM folder_summaries"), 1);
}

// Content ids must keep rising after a delete: once id 5 has been used, the next insert gets more
// than 5. Otherwise it would get 2, one past the highest remaining row.
TEST_F(SchemaTest, SharedIdsAreNeverHandedOutTwice) {
  ASSERT_TRUE(db_.execute("INSERT INTO content (id, exact_digest, size_bytes, created_at) VALUES (5, x'05', 1, 0);"
                          "DELETE FROM content WHERE id = 5;"
                          "INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (x'06', 1, 0);"));
  EXPECT_GT(db_.last_insert_rowid(), 5);
}

// Walks the cascades of the logical layer one by one. Removing a representation drops its
// components and clears selection_decision links to it, and removing an asset drops relations that
// name it. Removing content drops its fingerprints and clears media_metadata links, and removing a
// saved search drops its comparison groups and their members.
TEST_F(SchemaTest, DeletesCascadeThroughTheLogicalLayer) {
  ASSERT_TRUE(db_.execute(R"sql(
    INSERT INTO media_asset (id, uuid, media_type, created_at, updated_at) VALUES (2, 'asset-2', 'photo', 0, 0);
    INSERT INTO media_component VALUES (1, 'still', 1, 'content_identifier', 1.0);
    INSERT INTO asset_relation (asset_a, asset_b, kind, source, created_at, updated_at)
      VALUES (1, 2, 'alternate_encoding', 'auto', 0, 0);
    INSERT INTO selection_decision (context, asset_id, representation_id, decision, source, created_at)
      VALUES ('library', 2, 1, 'preferred', 'user', 0);
    INSERT INTO content_fingerprint (content_id, algo, version, computed_at) VALUES (1, 'pdq', 1, 0);
    INSERT INTO saved_duplicate_searches VALUES (1, 's', 0, 1, 1, 0.9, '{}');
    INSERT INTO comparison_group VALUES (1, 1, 0, 'exact', NULL, NULL);
    INSERT INTO comparison_member (group_id, file_id) VALUES (1, 1);
  )sql"));
  ASSERT_TRUE(db_.execute("DELETE FROM media_representation WHERE id = 1"));
  EXPECT_EQ(count("SELECT count(*) FROM media_component"), 0);
  EXPECT_EQ(text("SELECT representation_id FROM selection_decision"), "NULL");
  ASSERT_TRUE(db_.execute("DELETE FROM media_asset WHERE id = 1"));
  EXPECT_EQ(count("SELECT count(*) FROM asset_relation"), 0);

  // The file's link must be cleared first because content still used by a file is refused;
  // representation 1 was already deleted above, otherwise the still-represented rule would refuse
  // the delete too.
  ASSERT_TRUE(db_.execute("UPDATE files SET content_id = NULL; UPDATE media_metadata SET content_id = 1;"
                          "DELETE FROM content WHERE id = 1"));
  EXPECT_EQ(count("SELECT count(*) FROM content_fingerprint"), 0);
  EXPECT_EQ(text("SELECT content_id FROM media_metadata WHERE id = 1"), "NULL");

  ASSERT_TRUE(db_.execute("DELETE FROM saved_duplicate_searches"));
  EXPECT_EQ(count("SELECT count(*) FROM comparison_group"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM comparison_member"), 0);
}

TEST_F(SchemaTest, CalendarFollowsFilesAndMetadata) {
  // Reads one file's calendar row as "present,dated,taken_at", with a NULL capture time shown as
  // NULL.
  auto calendar = [&](int file_id) {
    return text("SELECT present || ',' || dated || ',' || COALESCE(taken_at, 'NULL') FROM file_calendar "
                "WHERE file_id = " + std::to_string(file_id));
  };
  // The seed file is present, dated because its time comes from exif, and carries taken_at 1000.
  EXPECT_EQ(calendar(1), "1,1,1000");

  // A capture time taken from the modification time is no date; every file
  // sharing the metadata row follows a change of its source.
  ASSERT_TRUE(db_.execute(
      "INSERT INTO media_metadata (id, taken_at, taken_source) VALUES (2, 2000, 'file_mtime');" +
      std::string(kFile) + ", metadata_id) VALUES (1, 'b.jpg', 'b', 'jpg', 'photo', 1, 1, 1, 2), "
                           "(2, 'b.jpg', 'b', 'jpg', 'photo', 1, 1, 1, 2);"));
  // Two files, the same rel_path in sources 1 and 2, share metadata row 2, and both get a row with
  // dated 0 and taken_at still copied as 2000.
  EXPECT_EQ(count("SELECT count(*) FROM file_calendar WHERE dated = 0 AND taken_at = 2000"), 2);
  ASSERT_TRUE(db_.execute("UPDATE media_metadata SET taken_source = 'exif' WHERE id = 2"));
  EXPECT_EQ(count("SELECT count(*) FROM file_calendar WHERE dated = 1 AND taken_at = 2000"), 2);

  // Setting missing_at turns present to 0 and clearing it restores 1, while dated and taken_at
  // stay unchanged.
  ASSERT_TRUE(db_.execute("UPDATE files SET missing_at = 5 WHERE id = 1"));
  EXPECT_EQ(calendar(1), "0,1,1000");
  ASSERT_TRUE(db_.execute("UPDATE files SET missing_at = NULL WHERE id = 1"));
  EXPECT_EQ(calendar(1), "1,1,1000");

  // Without a metadata row a file has no calendar row until it gets one.
  ASSERT_TRUE(db_.execute(std::string(kFile) + ") VALUES (1, 'c.jpg', 'c', 'jpg', 'photo', 1, 1, 1)"));
  // Captured at once because the later UPDATE statements go through execute, after which the
  // insert id would not be read safely.
  const auto c_id = db_.last_insert_rowid();
  EXPECT_EQ(count("SELECT count(*) FROM file_calendar WHERE file_id = " + std::to_string(c_id)), 0);
  ASSERT_TRUE(db_.execute("UPDATE files SET metadata_id = 1 WHERE id = " + std::to_string(c_id)));
  EXPECT_EQ(calendar(static_cast<int>(c_id)), "1,1,1000");

  // Moving a file to another folder moves its calendar row.
  ASSERT_TRUE(db_.execute("UPDATE files SET source_id = 2 WHERE id = 1"));
  // count() reads the value of source_id here, which must now be 2.
  EXPECT_EQ(count("SELECT source_id FROM file_calendar WHERE file_id = 1"), 2);
}

// Columns added by later scripts take their defaults on rows that do not set them.
// safe_delete_queue.disposal defaults to delete; folder_summaries gets {} activity_json, idle
// scan_phase and {} pipeline_json. The seeded file gets created_version 0, availability local and
// hash_failed 0. Each check concatenates several columns so one query covers them.
TEST_F(SchemaTest, LaterColumnsHaveTheirDefaults) {
  ASSERT_TRUE(db_.execute("INSERT INTO safe_delete_queue (copy_id, reference_id, queued_at) VALUES (1, 2, 0);"
                          "INSERT INTO folder_summaries (folder_uuid) VALUES ('f');"));
  EXPECT_EQ(text("SELECT disposal FROM safe_delete_queue"), "delete");
  EXPECT_EQ(text("SELECT activity_json || scan_phase || pipeline_json FROM folder_summaries"), "{}idle{}");
  EXPECT_EQ(text("SELECT created_version || availability || hash_failed FROM files WHERE id = 1"), "0local0");
}

// Applies the catalogue scripts up to (not including) `stop`, runs `sql`,
// then the rest.
class SchemaStepTest : public TempFolderTest {
 protected:
  // Uses open_database rather than open_catalog, so no script runs until run_migrations. stop
  // counts scripts from the start of the list, so 6 means the first six. Failures are recorded
  // with EXPECT so the helper can still return a connection.
  Database upgrade_around(std::size_t stop, const char* sql) {
    auto db = open_database(dir() / "old.sqlite");
    EXPECT_TRUE(db);
    const auto all = catalog_migrations();
    EXPECT_TRUE(run_migrations(*db, all.first(stop)));
    EXPECT_TRUE(db->execute(sql)) << sql;
    auto rest = run_migrations(*db, all);
    EXPECT_TRUE(rest) << rest.error().to_string();
    return std::move(*db);
  }
  // States of all metadata rows in id order, so one vector comparison checks every row.
  static std::vector<std::string> states(Database& db) {
    std::vector<std::string> out;
    auto stmt = db.prepare("SELECT state FROM media_metadata ORDER BY id");
    while (stmt->step().value_or(false)) out.push_back(stmt->column_text(0));
    return out;
  }
};

// Upgraded from after the sixth script: only the owner 0 row in state ok moves to pending, while
// owner 1's ok row and owner 0's error row keep their state.
TEST_F(SchemaStepTest, QualityStepQueuesOnlyOwnFinishedRows) {
  auto db = upgrade_around(6, R"sql(
    INSERT INTO owners (id, agent_uuid) VALUES (1, 'b');
    INSERT INTO media_metadata (id, owner_id, state) VALUES (1, 0, 'ok'), (2, 1, 'ok'), (3, 0, 'error');
  )sql");
  EXPECT_EQ(states(db), (std::vector<std::string>{"pending", "ok", "error"}));
}

// A row goes back to ok only if it belongs to owner 1, was extracted before its folder's
// processed_at (50 < 100), and is used by a file; each other row fails exactly one of these, so it
// stays pending.
TEST_F(SchemaStepTest, RepairRestoresOnlyReplicaRowsCompleteBeforeTheirFolderPass) {
  auto db = upgrade_around(7, R"sql(
    INSERT INTO owners (id, agent_uuid) VALUES (1, 'b');
    INSERT INTO sources (id, owner_id, path, label, added_at, processed_at) VALUES (1, 1, 'agent://b/1', 'r', 0, 100);
    INSERT INTO media_metadata (id, owner_id, state, extracted_at) VALUES
      (1, 1, 'pending', 50),    -- extracted before the pass: restored
      (2, 1, 'pending', NULL),  -- never extracted
      (3, 1, 'pending', 50),    -- no file uses it
      (4, 1, 'pending', 150),   -- newer than the pass
      (5, 0, 'pending', 50);    -- the agent's own row
    INSERT INTO files (owner_id, source_id, rel_path, name, ext, kind, size, mtime_ms, scanned_at, metadata_id) VALUES
      (1, 1, 'a', 'a', 'jpg', 'photo', 1, 1, 1, 1),
      (1, 1, 'b', 'b', 'jpg', 'photo', 1, 1, 1, 2),
      (1, 1, 'd', 'd', 'jpg', 'photo', 1, 1, 1, 4),
      (0, 1, 'e', 'e', 'jpg', 'photo', 1, 1, 1, 5);
  )sql");
  EXPECT_EQ(states(db), (std::vector<std::string>{"ok", "pending", "pending", "pending", "pending"}));
}

// Upgraded from after the fourth script, so the later steps must build file_calendar from rows
// that already existed and give the older queue row its disposal default.
TEST_F(SchemaStepTest, CalendarIsFilledFromExistingRows) {
  auto db = upgrade_around(4, R"sql(
    INSERT INTO sources (id, path, label, added_at) VALUES (1, '/p', 'p', 0);
    INSERT INTO media_metadata (id, taken_at, taken_source) VALUES (1, 10, 'exif'), (2, 20, 'file_mtime');
    INSERT INTO files (id, source_id, rel_path, name, ext, kind, size, mtime_ms, scanned_at, metadata_id, missing_at)
      VALUES (1, 1, 'a', 'a', 'jpg', 'photo', 1, 1, 1, 1, NULL), (2, 1, 'b', 'b', 'jpg', 'photo', 1, 1, 1, 2, 7),
             (3, 1, 'c', 'c', 'jpg', 'photo', 1, 1, 1, NULL, NULL);
    INSERT INTO safe_delete_queue (copy_id, reference_id, queued_at) VALUES (1, 2, 0);
  )sql");
  std::vector<std::string> rows;
  auto stmt = db.prepare("SELECT file_id || ':' || present || dated || taken_at FROM file_calendar ORDER BY file_id");
  while (stmt->step().value_or(false)) rows.push_back(stmt->column_text(0));
  // File 1 gives present 1, dated 1 for exif and taken 10. File 2 gives present 0 because
  // missing_at is set, dated 0 for file_mtime and taken 20. File 3 has no metadata and gets no
  // row.
  EXPECT_EQ(rows, (std::vector<std::string>{"1:1110", "2:0020"}));
  auto disposal = db.prepare("SELECT disposal FROM safe_delete_queue");
  ASSERT_TRUE(disposal->step().value());
  EXPECT_EQ(disposal->column_text(0), "delete");
}

}  // namespace
}  // namespace morvane::catalog

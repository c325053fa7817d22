/*
 * Exercises the sync state helpers on a freshly opened catalogue. The tests cover the order of
 * sync_versions rows, picking and updating this agent's latest verification run, and reading a
 * folder's root identity and the watch summary of own published folders. They also cover dropping
 * ownership columns from served column lists and storing verification stamps together with
 * findings. Rows are seeded by direct SQL before each call, and results are read back by query or
 * from the returned values.
 */
#include "morvane/agent/sync_state/sync_state.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::exec;
using testing::query_int;

class SyncStateTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
  }
  // Inserts a run in state 'running' with checked stored as -1. owner_id 0, the default, marks it
  // as this agent's own, while a non-zero owner stands for a peer's copy.
  void add_run(const std::string& id, std::int64_t started_at, std::int64_t owner_id = 0) {
    auto db = catalog_db();
    exec(db, "INSERT INTO integrity_runs (run_id, started_at, state, owner_id, checked) VALUES (?1, ?2, 'running', ?3, -1)",
         id, started_at, owner_id);
  }
};

// Tables outside the fixed list come first, here zz_extra, followed by the known tables in their
// fixed order.
TEST_F(SyncStateTest, SyncVersionsComeInTheFixedTableOrderAfterUnknownTables) {
  {
    auto db = catalog_db();
    exec(db, "INSERT INTO sync_versions (table_name, version, row_count) VALUES ('zz_extra', 3, 1)");
  }
  auto rows = list_sync_versions(store().catalog_path);
  ASSERT_TRUE(rows) << rows.error().full_text();
  std::vector<std::string> names;
  for (const auto& row : *rows) names.push_back(row.table_name);
  EXPECT_EQ(names, (std::vector<std::string>{"zz_extra", "sources", "content", "media_metadata", "files",
                                             "content_fingerprint", "thumbnails", "integrity_runs",
                                             "integrity_findings", "folder_summaries"}));
}

// run-a and run-b start in the same second, so the tie goes to the run id that sorts last.
// peer-run is newer but has owner 7 and is never picked.
TEST_F(SyncStateTest, LatestRunIsThisAgentsNewestAndUpdatesKeepTheStart) {
  add_run("run-a", 100);
  add_run("run-b", 100);
  add_run("peer-run", 500, 7);  // a peer's copy is never this agent's run
  auto latest = latest_verification_run(store().catalog_path);
  ASSERT_TRUE(latest && *latest) << (latest ? "" : latest.error().full_text());
  EXPECT_EQ((*latest)->run_id, "run-b") << "same second: the run id that sorts last";
  EXPECT_EQ((*latest)->checked, 0) << "a negative counter reads as 0";

  // The update carries started_at 999, which must not replace the stored start.
  VerificationRun run{.run_id = "run-b", .started_at = 999, .finished_at = 200, .state = "done", .total = 5,
                      .checked = 5, .verified = 4, .missing = 1, .message = "ok"};
  ASSERT_TRUE(update_verification_run(store(), run));
  // Updating a run id that has no row still succeeds.
  ASSERT_TRUE(update_verification_run(store(), VerificationRun{.run_id = "no-such-run"}));
  latest = latest_verification_run(store().catalog_path);
  // The stored start stays 100, so the expected value is set back before the whole run is
  // compared.
  run.started_at = 100;
  EXPECT_EQ(**latest, run);
}

// Three own published folders and a peer's folder under owner 9. own has a root object id,
// no_identity has a watch row without one, and untracked has no watch row. The peer's watch row
// must not reach the summary.
TEST_F(SyncStateTest, RootIdentityAndTrackingSummaryCoverOnlyOwnPublishedFolders) {
  const auto own = publish("/media/a");
  const auto no_identity = publish("/media/b");
  const auto untracked = publish("/media/c");
  std::int64_t peer_source = 0;
  {
    auto db = catalog_db();
    peer_source = testing::insert_source(db, "/peer/x", 9);
    exec(db, "UPDATE sources SET folder_uuid = 'peer-uuid' WHERE id = ?1", peer_source);
    exec(db, "UPDATE sources SET folder_uuid = ?1 WHERE id = ?2", own.folder_id, own.source_id);
    exec(db, "UPDATE sources SET folder_uuid = ?1 WHERE id = ?2", no_identity.folder_id, no_identity.source_id);
    exec(db,
         "INSERT INTO fs_watch_state (source_id, state, backend, root_object_id, root_guard, catalog_as_of, reason, "
         "updated_at) VALUES (?1, 'watching', 'inotify', x'0102', NULL, NULL, NULL, 1)",
         own.source_id);
    exec(db,
         "INSERT INTO fs_watch_state (source_id, state, backend, last_full_reconcile_at, reason, updated_at) "
         "VALUES (?1, 'degraded', 'poll', 77, 'too many watches', 1)",
         no_identity.source_id);
    exec(db, "INSERT INTO fs_watch_state (source_id, state, updated_at) VALUES (?1, 'watching', 1)", peer_source);
  }
  auto identity = read_folder_root_identity(store().catalog_path, own.source_id);
  ASSERT_TRUE(identity && *identity);
  // A root object id with a NULL root_guard reads as those bytes and no guard.
  EXPECT_EQ(**identity, (FolderRootIdentity{{0x01, 0x02}, std::nullopt}));
  // A watch row without a root object id gives no identity, the same as having no watch row at
  // all.
  EXPECT_FALSE(*read_folder_root_identity(store().catalog_path, no_identity.source_id));
  EXPECT_FALSE(*read_folder_root_identity(store().catalog_path, untracked.source_id));

  auto summary = folder_tracking_status(store().catalog_path);
  ASSERT_TRUE(summary) << summary.error().full_text();
  // untracked has no watch row and the peer folder is not own, so only two folders are summarised,
  // keyed by folder id.
  ASSERT_EQ(summary->size(), 2u);
  EXPECT_EQ(summary->at(own.folder_id).dump(),
            R"({"backend":"inotify","catalogAsOf":null,"reason":null,"state":"watching"})");
  // The degraded folder's catalogAsOf shows 77, the value stored in its last_full_reconcile_at.
  EXPECT_EQ(summary->at(no_identity.folder_id).dump(),
            R"({"backend":"poll","catalogAsOf":77,"reason":"too many watches","state":"degraded"})");
}

// Case variants and longer names survive, the kept names keep their order, and an empty list stays
// empty.
TEST(ServedColumnsTest, DropsOnlyTheFourOwnershipColumnsByExactName) {
  EXPECT_EQ(served_columns({"id", "owner_id", "Owner_id", "origin_id_x", "sync_version", "displaced_by",
                            "displaced_path", "origin_id", "name"}),
            (std::vector<std::string>{"id", "Owner_id", "origin_id_x", "sync_version", "name"}));
  EXPECT_TRUE(served_columns({}).empty());
}

class VerificationFindingsTest : public SyncStateTest {
 protected:
  // A Modified finding for the given file id; only file_id differs between calls.
  IntegrityFindingRow finding(std::int64_t file_id) {
    return IntegrityFindingRow{.folder_id = "f", .file_id = file_id, .file_uuid = "u", .rel_path = "a.jpg",
                               .state = base::IntegrityState::Modified, .message = "changed",
                               .expected_digest = catalog::Blob{1}, .found_at = 5};
  }
};

// Stamping files as verified and storing the run's findings happen together: either both land or
// neither does.
TEST_F(VerificationFindingsTest, StampsAndFindingsAreStoredTogetherOrNotAtAll) {
  const auto folder = publish("/media/a");
  std::vector<std::int64_t> ids;
  {
    auto db = catalog_db();
    for (int i = 0; i < 901; ++i) ids.push_back(testing::insert_file(db, folder.source_id, testing::FileRow(fmt::format("{}.jpg", i))));
  }
  // An id with no file row is skipped without failing the call.
  ids.push_back(999'999);  // gone meanwhile: no error
  ASSERT_TRUE(record_verification_findings(store(), "run-1", ids, {finding(ids[0])}));
  {
    auto db = catalog_db();
    // All 901 real files carry the store's current time as last_hash_verified_at.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM files WHERE last_hash_verified_at = ?1", store().now_secs()), 901);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM integrity_findings WHERE run_id = 'run-1' AND state = 'modified'"),
              1);
  }

  // A finding that cannot be stored takes the whole batch with it.
  wall_.advance(std::chrono::seconds(10));
  {
    auto db = catalog_db();
    exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON integrity_findings WHEN NEW.file_id = 13 "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // The clock has moved 10 seconds, so any stamp from this call would carry the new time. The
  // trigger refuses the finding for file 13, and the whole call fails as a database error.
  auto failed = record_verification_findings(store(), "", {ids[1]}, {finding(ids[2]), finding(13)});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_database());
  auto db = catalog_db();
  // Neither the stamp of ids[1] nor the finding for ids[2] was kept: no file carries the new time
  // and only the first call's finding remains.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM files WHERE last_hash_verified_at = ?1", store().now_secs()), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM integrity_findings"), 1);

  // A call with nothing to stamp and no findings succeeds.
  EXPECT_TRUE(record_verification_findings(store(), "", {}, {}));
}

}  // namespace
}  // namespace morvane::agent

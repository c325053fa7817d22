/*
 * mark_full_reconcile_done is checked against three folders that each have two dirty scopes, two
 * of them with a watch row. Marking one folder forgets only that folder's scopes and stamps its
 * watch row with the reconcile and catalogue times, leaving updated_at and the other folders as
 * they were. A folder without a watch row gets no row made for it.
 */
#include "morvane/agent/tracking/tracking_state.h"

#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace morvane::agent::testing {
namespace {

// Each folder gets two dirty scopes, the whole folder recursively and a/b without recursion. Only
// watched_ and other_ get watch rows, both with updated_at 5.
class FullReconcile : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    auto db = catalog_db();
    watched_ = insert_source(db, "/media/watched");
    other_ = insert_source(db, "/media/other");
    unwatched_ = insert_source(db, "/media/unwatched");
    for (auto source : {watched_, other_}) {
      exec(db, "INSERT INTO fs_watch_state (source_id, state, updated_at) VALUES (?1, 'watching', 5)", source);
    }
    for (auto source : {watched_, other_, unwatched_}) {
      exec(db, "INSERT INTO fs_dirty_scope (source_id, rel_dir, recursive, reason, since) VALUES (?1, '', 1, 'events lost', 1)",
           source);
      exec(db, "INSERT INTO fs_dirty_scope (source_id, rel_dir, recursive, reason, since) VALUES (?1, 'a/b', 0, 'applying', 2)",
           source);
    }
  }
  std::int64_t watched_ = 0, other_ = 0, unwatched_ = 0;
};

TEST_F(FullReconcile, ForgetsTheFolderScopesAndStampsBothTimes) {
  ASSERT_TRUE(mark_full_reconcile_done(store(), watched_));
  auto db = catalog_db();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM fs_dirty_scope WHERE source_id = ?1", watched_), 0);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM fs_dirty_scope WHERE source_id = ?1", other_), 2);
  // Both stamps take the same time, 1'700'000'000.
  EXPECT_EQ(query_int(db, "SELECT last_full_reconcile_at FROM fs_watch_state WHERE source_id = ?1", watched_),
            1'700'000'000);
  EXPECT_EQ(query_int(db, "SELECT catalog_as_of FROM fs_watch_state WHERE source_id = ?1", watched_), 1'700'000'000);
  // The mark leaves updated_at untouched.
  EXPECT_EQ(query_int(db, "SELECT updated_at FROM fs_watch_state WHERE source_id = ?1", watched_), 5);
  // The other watched folder keeps a NULL catalog_as_of.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM fs_watch_state WHERE source_id = ?1 AND catalog_as_of IS NULL", other_),
            1);
}

TEST_F(FullReconcile, AFolderWithoutAWatchRowGetsNone) {
  ASSERT_TRUE(mark_full_reconcile_done(store(), unwatched_));
  auto db = catalog_db();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM fs_dirty_scope WHERE source_id = ?1", unwatched_), 0);
  // The folder's scopes are still forgotten, but no watch row is created for it.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM fs_watch_state WHERE source_id = ?1", unwatched_), 0);
}

}  // namespace
}  // namespace morvane::agent::testing

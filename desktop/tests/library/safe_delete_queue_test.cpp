/*
 * Tests the safe-delete queue against a real catalogue opened in the fixture's folder. The tests
 * cover queuing the same copy twice, the order and disposal words of a listing, and removing rows
 * by copy id. Each test opens the catalogue in SetUp, and the list helper turns a failed listing
 * into a test failure plus an empty vector, so size checks still run. Some tests write rows or
 * triggers with raw SQL to reach states the queue functions do not make themselves: backdated
 * times, NULL attempts, wrongly typed columns and refused deletes.
 */
#include "morvane/desktop/library/safe_delete_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library_fixture.h"
#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::desktop {
namespace {

using base::Disposal;
using testing::LibraryTest;

// Builds a minimal file record whose path is always /photos/ plus the name, so paths can be
// checked from the name alone; for example, file(2, "other.jpg", 10) gives /photos/other.jpg.
catalog::FileRecord file(std::int64_t id, const std::string& name, std::int64_t size) {
  catalog::FileRecord f;
  f.id = id;
  f.name = name;
  f.full_path = "/photos/" + name;
  f.size = size;
  return f;
}

class SafeDeleteQueueTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // If opening fails, the ASSERT ends SetUp with a fatal failure, so the test body never uses
    // db_.
    auto db = catalog::open_catalog(dir() / "catalog.sqlite");
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  // Records a non-fatal failure on error and falls back to an empty vector, so callers can keep
  // comparing sizes and contents.
  std::vector<PendingSafeDelete> list() {
    auto entries = list_safe_delete_queue(db_);
    EXPECT_TRUE(entries) << entries.error().to_string();
    return entries.value_or(std::vector<PendingSafeDelete>{});
  }
  catalog::Database db_;
};

// Queuing an already queued copy id leaves one row. queued_at and the copy's name, path and size
// stay from the first call, while the reference, reason, disposal and last_attempt_at take the
// second call's values.
TEST_F(SafeDeleteQueueTest, RequeueKeepsTheFirstQueuingAndTakesTheNewAttempt) {
  EXPECT_TRUE(list().empty());
  ASSERT_TRUE(queue_safe_delete(db_, file(5, "a.jpg", 10), file(1, "ref.jpg", 10), "offline", Disposal::Bin));
  // Push the first queuing into the past so the refresh is visible.
  ASSERT_TRUE(db_.execute("UPDATE safe_delete_queue SET queued_at = 100, last_attempt_at = 100"));
  // The new record differs in name and size, so the expected a.jpg and 10 show that those columns
  // were not overwritten.
  catalog::FileRecord renamed = file(5, "renamed.jpg", 99);
  ASSERT_TRUE(queue_safe_delete(db_, renamed, file(2, "other.jpg", 10), "still offline", Disposal::Stage));
  // now is read after the second queuing, so the refreshed last_attempt_at must lie in [now - 5,
  // now]; the backdated 100 would fail the lower bound.
  const std::int64_t now = catalog::unix_time_secs();

  auto entries = list();
  ASSERT_EQ(entries.size(), 1u);
  const PendingSafeDelete& e = entries[0];
  EXPECT_EQ(e.copy_id, 5);
  EXPECT_EQ(e.queued_at, 100);
  EXPECT_EQ(e.copy_name, "a.jpg");
  EXPECT_EQ(e.copy_path, "/photos/a.jpg");
  EXPECT_EQ(e.size, 10);
  EXPECT_EQ(e.reference_id, 2);
  EXPECT_EQ(e.reference_path, "/photos/other.jpg");
  ASSERT_TRUE(e.last_attempt_at);
  EXPECT_GE(*e.last_attempt_at, now - 5);
  EXPECT_LE(*e.last_attempt_at, now);
  EXPECT_EQ(e.reason, "still offline");
  EXPECT_EQ(e.disposal, Disposal::Stage);
}

// Listing sorts by queued_at, then by copy_id. It maps the disposal text to the enum only on an
// exact match and reads any other word as Delete.
TEST_F(SafeDeleteQueueTest, ListingOrderAndDisposalWords) {
  // Rows as another writer may have left them: ties in queue time, a NULL
  // attempt and disposal words in any state.
  ASSERT_TRUE(db_.execute(
      "INSERT INTO safe_delete_queue (copy_id, reference_id, queued_at, last_attempt_at, disposal) VALUES "
      "(9, 1, 50, 60, 'bin'), (3, 1, 50, NULL, 'stage'), (7, 1, 40, 40, 'shred'), (4, 1, 50, 50, 'Bin'),"
      "(2, 1, 70, 70, 'delete')"));
  // Expected listing order: queued_at 40 (copy 7), then the three rows at 50 by copy id 3, 4, 9,
  // then 70 (copy 2).
  struct Want {
    std::int64_t copy_id;
    std::optional<std::int64_t> last_attempt_at;
    Disposal disposal;
  } const want[] = {
      {7, 40, Disposal::Delete},           // unknown word reads as the default
      {3, std::nullopt, Disposal::Stage},  // same second: smaller copy id first
      {4, 50, Disposal::Delete},           // words are exact, letter case included
      {9, 60, Disposal::Bin},
      {2, 70, Disposal::Delete},
  };
  auto entries = list();
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].copy_id, want[i].copy_id);
    EXPECT_EQ(entries[i].last_attempt_at, want[i].last_attempt_at);
    EXPECT_EQ(entries[i].disposal, want[i].disposal);
  }

  // A row of an unexpected type ends the listing with an error, no partial list.
  ASSERT_TRUE(db_.execute("UPDATE safe_delete_queue SET size = 'big' WHERE copy_id = 2"));
  auto broken = list_safe_delete_queue(db_);
  ASSERT_FALSE(broken);
  // Only the prefix is compared, so the test does not depend on the database's exact wording for
  // the type mismatch.
  EXPECT_TRUE(broken.error().to_string().starts_with("database error: ")) << broken.error().to_string();
}

// The three cases run in sequence on one queue, so each case's leftovers build on the last: 5, 6,
// 7 stay, then only 6 stays, then nothing.
TEST_F(SafeDeleteQueueTest, RemovalByCopyIds) {
  for (std::int64_t id : {5, 6, 7}) {
    ASSERT_TRUE(queue_safe_delete(db_, file(id, "c.jpg", 1), file(1, "r.jpg", 1), "", Disposal::Delete));
  }
  struct Case {
    const char* what;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> left;
  } const cases[] = {
      {"an empty list removes nothing", {}, {5, 6, 7}},
      {"an id not queued is no error", {5, 99, 7}, {6}},
      {"removing again is no error", {5, 6}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = remove_from_safe_delete_queue(db_, c.ids);
    ASSERT_TRUE(done) << done.error().to_string();
    std::vector<std::int64_t> left;
    for (const auto& e : list()) left.push_back(e.copy_id);
    EXPECT_EQ(left, c.left);
  }

  // The first failing removal stops; what went before stays removed.
  ASSERT_TRUE(queue_safe_delete(db_, file(5, "c.jpg", 1), file(1, "r.jpg", 1), "", Disposal::Delete));
  ASSERT_TRUE(queue_safe_delete(db_, file(6, "c.jpg", 1), file(1, "r.jpg", 1), "", Disposal::Delete));
  // The trigger aborts any delete of copy 6. Removing {5, 6} therefore deletes 5 and then fails,
  // and 5 is not put back.
  ASSERT_TRUE(db_.execute(
      "CREATE TRIGGER keep_six BEFORE DELETE ON safe_delete_queue WHEN old.copy_id = 6 "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  const std::vector<std::int64_t> ids{5, 6};
  auto failed = remove_from_safe_delete_queue(db_, ids);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "database error: kept");
  auto entries = list();
  ASSERT_EQ(entries.size(), 1u);
  // Only copy 6 remains, which shows the removal of 5 before the failure was kept.
  EXPECT_EQ(entries[0].copy_id, 6);
}

}  // namespace
}  // namespace morvane::desktop

// Move events: one row at the new place naming the old one, the reason as
// its word, and NULL for what a move does not know.
#include <gtest/gtest.h>

#include "support/folder_rows_fixture.h"
#include "morvane/catalog/sources/folder_moves.h"

using namespace morvane::catalog;
using morvane::catalog::testing::FolderRowsTest;

namespace {
// The shared folder fixture's catalogue is all these tests need.
class MoveEventTest : public FolderRowsTest {};
}  // namespace

TEST_F(MoveEventTest, MoveEventsCarryBothPlacesAndTheReasonWord) {
  struct {
    MoveReason reason;
    const char* word;
    std::optional<std::int64_t> content;
  } cases[] = {{MoveReason::Directory, "directory", 7},
               {MoveReason::ObjectId, "object_id", std::nullopt},
               {MoveReason::Exact, "exact", 8},
               {MoveReason::Intent, "intent", std::nullopt}};
  for (const auto& c : cases) {
    // The old place is source 1 at "old/a.jpg" and the new place is source 2 at "new/a.jpg", both
    // at time 1234. The content id is set for two reasons and absent for two, showing that both
    // cases pass through.
    auto written = record_move_event(db(), kMovedEvent, 1, "old/a.jpg", 2, "new/a.jpg", c.content, c.reason, 1234);
    ASSERT_TRUE(written) << written.error().to_string();
    // Each pass adds a row, so the newest id is the row just written.
    auto stmt = db().prepare(
        "SELECT source_id, rel_path, event, content_id, at, old_source_id, old_rel_path, reason, count, size, "
        "mtime_ms FROM location_event ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value());
    EXPECT_EQ(stmt->column_int64(0), 2);
    EXPECT_EQ(stmt->column_text(1), "new/a.jpg");
    // The event word is "moved" for kMovedEvent whatever the reason, while the reason gets its own
    // column.
    EXPECT_EQ(stmt->column_text(2), "moved");
    EXPECT_EQ(stmt->get<std::optional<std::int64_t>>(3).value(), c.content);
    EXPECT_EQ(stmt->column_int64(4), 1234);
    EXPECT_EQ(stmt->column_int64(5), 1);
    EXPECT_EQ(stmt->column_text(6), "old/a.jpg");
    EXPECT_EQ(stmt->get<std::string>(7).value(), c.word);
    // Columns 8 to 10 (count, size and mtime_ms) are left NULL.
    for (int col : {8, 9, 10}) EXPECT_TRUE(stmt->is_null(col)) << col;
  }
}

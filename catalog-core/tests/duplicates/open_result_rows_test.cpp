/*
 * Checks that read_open_duplicate_result rebuilds a saved duplicate result from the single summary
 * row in open_duplicate_result and the rows of open_duplicate_group, and that one damaged value
 * anywhere fails the whole read. The fixture helpers write those rows with raw SQL, so tests can
 * store values a normal writer would not. Each test writes the summary row, then the group rows,
 * then reads. Groups come back ordered by ordinal, not by insertion order.
 */
#include "morvane/catalog/duplicates/open_result_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "support/folder_rows_fixture.h"

namespace morvane::catalog {
namespace {

class OpenResultRows : public testing::FolderRowsTest {
 protected:
  // The threshold is spliced into the SQL text rather than bound, so a case can store a quoted
  // string such as 'high' in that column. The selected ids are bound as text. Deleting first keeps
  // exactly one row, with id 1.
  void summary(const std::string& threshold_sql, const std::string& selected) {
    ASSERT_TRUE(db().execute("DELETE FROM open_duplicate_result"));
    auto stmt = db().prepare(
        "INSERT INTO open_duplicate_result (id, scanned_files, exact_groups, similar_groups, duplicate_files, "
        "reclaimable_bytes, threshold, elapsed_ms, selected_ids_json, rule_set) "
        "VALUES (1, 9, -1, 1, 2, 300, " + threshold_sql + ", 12, ?1, NULL)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, selected).run());
  }
  void group_row(int ordinal, const std::string& json) {
    auto stmt = db().prepare("INSERT INTO open_duplicate_group (ordinal, group_json) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, ordinal).bind(2, json).run());
  }
};

// Builds a valid exact group of 89 JSON characters. Only the id changes between calls.
std::string group(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"kind":"exact","minPercent":100,"totalBytes":2,"reclaimableBytes":1,"members":[]})";
}

TEST_F(OpenResultRows, SummaryAndGroupsReadBackAsStored) {
  // With no summary row, the read succeeds and holds an empty optional.
  auto none = read_open_duplicate_result(db());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Gaps in the ordinals leave no trace; figures stay as stored.
  summary("7", " [ 4,\n-5 ]\t");
  // Ordinal 10 is written before ordinal 3 and is padded with whitespace. Even so, group 0 at
  // ordinal 3 comes back first.
  group_row(10, " " + group(1) + "\n");
  group_row(3, group(0));
  auto read = read_open_duplicate_result(db());
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_TRUE(read->has_value());
  const DupResult& r = **read;
  EXPECT_EQ(r.threshold, 7.0);
  EXPECT_EQ(r.exact_groups, 0u);  // stored below zero
  EXPECT_EQ(r.reclaimable_bytes, 300);
  // Spaces, a newline and a tab around and inside the stored array are accepted.
  EXPECT_EQ(r.selected_ids, (std::vector<std::int64_t>{4, -5}));
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].id, 0u);
  EXPECT_EQ(r.groups[1].id, 1u);
  EXPECT_FALSE(r.rule_set.has_value());
}

TEST_F(OpenResultRows, DamagedValuesFailTheWholeRead) {
  // Errors are matched by prefix. In the first case, the 89-character group is followed by a space
  // and an x, so the x sits at column 91. A 'high' threshold fails in the database layer, so only
  // the "database error: " prefix is fixed.
  struct Case {
    std::string threshold;
    std::string selected;
    std::string third_group;
    std::string error;
  } cases[] = {
      {"0.5", "[]", group(2) + " x", "trailing characters at line 1 column 91"},
      {"0.5", "[]", "{\n\"id\":-3}", "invalid value: integer `-3`, expected usize at line 2 column 7"},
      {"0.5", "[1] 2", group(2), "trailing characters at line 1 column 5"},
      {"0.5", "[1.5]", group(2), "invalid type: floating point `1.5`, expected i64 at line 1 column 4"},
      {"0.5", "[null]", group(2), "invalid type: null, expected i64 at line 1 column 5"},
      {"'high'", "[]", group(2), "database error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third_group + " / " + c.selected);
    // Groups are cleared on each round. summary() clears its own table.
    ASSERT_TRUE(db().execute("DELETE FROM open_duplicate_group"));
    summary(c.threshold, c.selected);
    // The first two groups are valid, so each failure comes from the third group or from the
    // summary row.
    group_row(0, group(0));
    group_row(1, group(1));
    group_row(2, c.third_group);
    auto read = read_open_duplicate_result(db());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().to_string().starts_with(c.error)) << read.error().to_string();
  }
  // The threshold reader names its column when the row is too short.
  auto short_row = db().prepare("SELECT 1, 2");
  ASSERT_TRUE(short_row);
  // A row must be stepped onto before any column can be read.
  ASSERT_TRUE(short_row->step().value_or(false));
  // The statement yields only two columns, too few for the threshold column, so the reader fails.
  EXPECT_FALSE(read_threshold_column(*short_row));
}

}  // namespace
}  // namespace morvane::catalog

// Problem-file entries read from a listing query's rows.
#include "morvane/agent/control/problem_files.h"

#include <gtest/gtest.h>

namespace morvane::agent {
namespace {

// Gives each test its own empty in-memory database, so the query rows under test come only from
// literal SELECTs and no table needs to exist.
catalog::Database memory_db() {
  auto db = catalog::open_database(":memory:");
  EXPECT_TRUE(db);
  return std::move(*db);
}

// The two UNION ALL rows come back in order. The first entry's dump lists its keys alphabetically,
// maps the five columns to uuid, path, sizeBytes, kind and detail, and passes the negative size
// through as -5. A third call succeeds with an empty result, which marks the end.
TEST(ProblemFileEntryTest, BuildsEntriesInRowOrderWithSortedKeysUntilTheEnd) {
  auto db = memory_db();
  auto query = db.prepare(
      "SELECT 'u1', 'a/b.jpg', -5, 'skipped', 'too large' UNION ALL "
      "SELECT 'u2', 'c.mov', 7, 'failed', 'Retry file discovery and processing'");
  ASSERT_TRUE(query);
  auto first = next_problem_file_entry(*query);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->dump(), R"({"detail":"too large","kind":"skipped","path":"a/b.jpg","sizeBytes":-5,"uuid":"u1"})");
  auto second = next_problem_file_entry(*query);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)["kind"], "failed");
  auto end = next_problem_file_entry(*query);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Each statement puts the wrong type in one column: a NULL uuid, a text size, or a NULL detail.
// The result is an error classed as a database error, not an empty entry that would read as the
// end.
TEST(ProblemFileEntryTest, AColumnOfTheWrongTypeFailsTheEntry) {
  auto db = memory_db();
  for (const char* sql : {"SELECT NULL, 'p', 1, 'missing', 'd'", "SELECT 'u', 'p', 'big', 'missing', 'd'",
                          "SELECT 'u', 'p', 1, 'missing', NULL"}) {
    SCOPED_TRACE(sql);
    auto query = db.prepare(sql);
    ASSERT_TRUE(query);
    auto entry = next_problem_file_entry(*query);
    ASSERT_FALSE(entry);
    EXPECT_TRUE(entry.error().is_database());
  }
}

}  // namespace
}  // namespace morvane::agent

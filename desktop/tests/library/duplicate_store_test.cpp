/*
 * Tests two things. First, the in-memory step that renumbers duplicate groups, fills in their
 * figures and trims the selection. Second, storing the open result in the catalogue, which must
 * replace the stored result completely or leave it untouched. Each recompute case builds a
 * DupResult, runs recompute_duplicate_result on it and compares the outcome with a table of
 * expected figures. The fixture gives each store test a fresh catalogue in a temporary folder,
 * which it reads back with catalog::read_open_duplicate_result and raw SQL.
 */
#include "morvane/desktop/library/duplicate_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/duplicates/open_result_rows.h"

namespace morvane::desktop {
namespace {

using catalog::DupGroup;
using catalog::DupMember;
using catalog::DupResult;
using catalog::MatchKind;

// Builds one group member. The defaults give a full-match exact copy, so a case only spells out
// what differs.
DupMember member(std::int64_t id, std::int64_t size, bool best, double percent = 100,
                 MatchKind kind = MatchKind::exact) {
  DupMember m;
  m.id = id;
  m.size = size;
  m.is_best = best;
  m.percent = percent;
  m.match_kind = kind;
  return m;
}

// Every group starts with id 99. The expected ids of 0 and 1 therefore show that recompute
// renumbers the surviving groups by position.
DupGroup group(std::vector<DupMember> members) {
  DupGroup g;
  g.id = 99;
  g.members = std::move(members);
  return g;
}

// Table-driven. From the expectations, a group's total is the sum of its member sizes and its
// reclaimable bytes are that total minus the size of the first reference copy. Case one: 5+7+7=19,
// and 19-5=14. Duplicate files count the members of each group less one, so 2+1=3 members across
// two groups gives 2. The NaN percent does not lower the minimum, which stays at 80.
TEST(RecomputeDuplicateResult, DerivedFiguresAndSelection) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<DupGroup> groups;
    std::vector<std::int64_t> selected;
    // Expected: per group (id, kind, minPercent, total, reclaimable), then totals and selection.
    std::vector<std::tuple<std::uint64_t, MatchKind, double, std::int64_t, std::int64_t>> figures;
    std::uint64_t exact, similar;
    std::int64_t duplicates, reclaimable;
    std::vector<std::int64_t> kept;
  } cases[] = {
      {"one-member group dropped, the next renumbered",
       {group({member(1, 10, true)}), group({member(2, 5, true), member(3, 7, false, 80, MatchKind::similar),
                                             member(4, 7, false, nan)})},
       {3, 2, 4, 3, 1},
       {{0, MatchKind::similar, 80, 19, 14}},
       0, 1, 2, 14, {3, 4, 3}},
      {"the first of two reference copies counts; a similar reference copy does not make the group similar",
       {group({member(5, 4, false, 90), member(6, 8, true, 50, MatchKind::similar), member(7, 2, true)})},
       {6, 5, 7},
       {{0, MatchKind::exact, 90, 14, 6}},
       1, 0, 2, 6, {5}},
      {"a group that lost its reference copy keeps its figures but leaves the selection",
       {group({member(8, 3, false), member(9, 3, false, 70)}), group({member(10, 1, true), member(11, 1, false)})},
       {8, 9, 11},
       {{0, MatchKind::exact, 70, 6, 6}, {1, MatchKind::exact, 100, 2, 1}},
       2, 0, 2, 7, {11}},
      {"nothing left empties the selection",
       {group({}), group({member(12, 1, false)})},
       {12},
       {},
       0, 0, 0, 0, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    DupResult r;
    r.groups = c.groups;
    r.selected_ids = c.selected;
    // These fields are not touched by recompute. Setting them to known values lets the checks at
    // the end prove that they survive unchanged.
    r.scanned_files = 77;
    r.rule_set = "rules";
    recompute_duplicate_result(r);
    // Groups with fewer than two members are dropped, so the output can be shorter than the input,
    // and in the last case empty.
    ASSERT_EQ(r.groups.size(), c.figures.size());
    for (std::size_t i = 0; i < c.figures.size(); ++i) {
      const auto& [id, kind, min, total, reclaim] = c.figures[i];
      EXPECT_EQ(r.groups[i].id, id);
      EXPECT_EQ(r.groups[i].kind, kind);
      EXPECT_EQ(r.groups[i].min_percent, min);
      EXPECT_EQ(r.groups[i].total_bytes, total);
      EXPECT_EQ(r.groups[i].reclaimable_bytes, reclaim);
    }
    EXPECT_EQ(r.exact_groups, c.exact);
    EXPECT_EQ(r.similar_groups, c.similar);
    EXPECT_EQ(r.duplicate_files, c.duplicates);
    EXPECT_EQ(r.reclaimable_bytes, c.reclaimable);
    // The selection keeps its order and its repeats, for example {3,4,3}. It loses the ids of
    // reference copies, of dropped groups, and of every member of a group that has no reference
    // copy.
    EXPECT_EQ(r.selected_ids, c.kept);
    EXPECT_EQ(r.scanned_files, 77);
    EXPECT_EQ(r.rule_set, "rules");
  }
}

// Opens a new catalogue inside a temporary folder for each test. The folder is held in an optional
// because it can only be made in SetUp, where an ASSERT can stop the test early.
class OpenDuplicateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-dup-store");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
    auto opened = catalog::open_catalog(dir_->path() / "catalog.sqlite");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
  }
  // Returns the first column of the first row. It returns "(no row)" when the statement fails to
  // prepare, fails to step or yields nothing, so a broken query shows up as a mismatch rather than
  // a crash.
  std::string column_text(const char* sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt);
    if (!stmt || !stmt->step().value_or(false)) return "(no row)";
    return stmt->column_text(0);
  }
  std::optional<base::TempDir> dir_;
  catalog::Database db_;
};

TEST_F(OpenDuplicateStore, ReplacesWholeOrNotAtAll) {
  DupResult first;
  first.groups = {group({member(1, 10, true), member(2, 10, false)})};
  first.selected_ids = {2};
  first.threshold = 0.85;
  first.elapsed_ms = 12;
  first.rule_set = "r";
  recompute_duplicate_result(first);
  // The first store must succeed and must read back exactly equal to the result that was
  // recomputed in memory.
  ASSERT_TRUE(store_open_duplicate_result(db_, first));
  auto read = catalog::read_open_duplicate_result(db_);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, first);

  // A trigger refuses the third group row: the earlier result stays whole.
  ASSERT_TRUE(db_.execute(
      "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON open_duplicate_group WHEN NEW.ordinal = 2 "
      "BEGIN SELECT RAISE(ABORT, 'third group refused'); END"));
  DupResult second;
  // There are three groups, so their ordinals are 0, 1 and 2, and the temporary trigger aborts on
  // the last of them partway through the write.
  for (int i = 0; i < 3; ++i) second.groups.push_back(group({member(10 + i, 1, true), member(20 + i, 1, false)}));
  recompute_duplicate_result(second);
  auto stored = store_open_duplicate_result(db_, second);
  // The trigger's message must come back in the error text, so the failure is known to come from
  // the refused insert.
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().to_string().find("third group refused"), std::string::npos);
  read = catalog::read_open_duplicate_result(db_);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, first);
  // After the failure the earlier result reads back whole and no transaction is left open, so the
  // partial write was rolled back.
  EXPECT_FALSE(db_.in_transaction());

  // Once the trigger is gone the same result stores in full, and each group row carries its
  // position as its ordinal.
  ASSERT_TRUE(db_.execute("DROP TRIGGER refuse_third"));
  ASSERT_TRUE(store_open_duplicate_result(db_, second));
  read = catalog::read_open_duplicate_result(db_);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, second);
  EXPECT_EQ(column_text("SELECT group_concat(ordinal, ',') FROM (SELECT ordinal FROM open_duplicate_group ORDER BY 1)"),
            "0,1,2");

  // An empty result: the summary row alone, "[]" and a NULL rule set.
  ASSERT_TRUE(store_open_duplicate_result(db_, DupResult{}));
  // Joins three facts into one string: the selection JSON, whether the rule set is NULL (1 means
  // it is), and the number of group rows.
  EXPECT_EQ(column_text("SELECT selected_ids_json || '|' || (rule_set IS NULL) || '|' || "
                        "(SELECT count(*) FROM open_duplicate_group) FROM open_duplicate_result"),
            "[]|1|0");
}

}  // namespace
}  // namespace morvane::desktop

/*
 * Tests the open duplicate result, which is held twice: as a copy in AppState's open_result and as
 * rows in the catalogue's open_duplicate_result and open_duplicate_group tables. Each test stores
 * a result with set_open_duplicate_result and then alters the rows behind its back through the
 * sqlite3 shell, by deleting them, damaging a column or adding a trigger that aborts. The checks
 * show how the accessors keep the two copies in step: a failed store, clear or load leaves the
 * held copy as it was, while a load that finds no rows empties it. The last tests cover
 * set_duplicate_selection and the filtering done by keep_selectable_ids.
 */
#include "morvane/desktop/duplicates/open_result.h"

#include <gtest/gtest.h>

#include <memory>

#include "duplicates/dup_result_fixture.h"
#include "library/library_fixture.h"
#include "morvane/catalog/database/database.h"
#include "morvane/desktop/duplicates/saved_searches.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::small_dup_result;
using testing::sqlite3_shell;

// The state of a run whose current library is a fresh catalogue.
class OpenResultAccessors : public testing::LibraryTest {
 protected:
  // The catalogue is created at the library's database path before AppState is built, so the
  // accessors find the open-result tables; the ASSERT ends SetUp if opening fails.
  void SetUp() override {
    LibraryTest::SetUp();
    paths_ = library_paths_for(dir() / "library");
    fs::create_directories(paths_.folder);
    ASSERT_TRUE(catalog::open_catalog(paths_.database));
    AppStateInit init;
    init.data_dir = dir() / "data";
    init.default_library_dir = paths_.folder;
    init.library_paths = paths_;
    state_ = std::make_unique<AppState>(std::move(init));
  }
  std::string shell(const std::string& sql) { return sqlite3_shell(paths_.database, sql); }
  // Returns the held result by value, so each call is a snapshot taken at that moment.
  std::optional<catalog::DupResult> held() { return state_->open_result.copy(); }

  LibraryPaths paths_;
  std::unique_ptr<AppState> state_;
};

TEST_F(OpenResultAccessors, StoreLoadAndClearKeepBothCopiesInStep) {
  const auto result = small_dup_result();
  ASSERT_TRUE(set_open_duplicate_result(*state_, result));
  EXPECT_EQ(held(), result);
  // One row per group of small_dup_result.
  EXPECT_EQ(shell("SELECT COUNT(*) FROM open_duplicate_group;"), "2\n");

  // Only the copy in memory is emptied, so the load below can only have found the result in the
  // rows.
  state_->open_result.clear();
  auto loaded = load_open_duplicate_result(*state_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, result);
  EXPECT_EQ(held(), result);

  ASSERT_TRUE(set_open_duplicate_result(*state_, std::nullopt));
  EXPECT_EQ(held(), std::nullopt);
  EXPECT_EQ(shell("SELECT (SELECT COUNT(*) FROM open_duplicate_result) + (SELECT COUNT(*) FROM open_duplicate_group);"),
            "0\n");
  // Clearing what is not there is no error.
  EXPECT_TRUE(set_open_duplicate_result(*state_, std::nullopt));
}

TEST_F(OpenResultAccessors, AFailedStoreOrClearKeepsThePreviousResultInBothCopies) {
  const auto before = small_dup_result({12});
  ASSERT_TRUE(set_open_duplicate_result(*state_, before));
  // The trigger aborts any group insert; the checks at the end require that the old rows survive
  // the failed store, so its earlier deletion of them must not persist.
  shell("CREATE TRIGGER refuse_groups BEFORE INSERT ON open_duplicate_group BEGIN SELECT RAISE(ABORT, 'no groups'); END;");
  auto next = small_dup_result({13});
  next.scanned_files = 99;
  auto stored = set_open_duplicate_result(*state_, next);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "database error: no groups");

  // A delete trigger makes clearing fail; the RAISE message comes back with the "database error: "
  // prefix.
  shell("CREATE TRIGGER refuse_clear BEFORE DELETE ON open_duplicate_result BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  auto cleared = set_open_duplicate_result(*state_, std::nullopt);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "database error: kept");

  EXPECT_EQ(held(), before);
  auto loaded = load_open_duplicate_result(*state_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, before);
}

TEST_F(OpenResultAccessors, ALoadEmptiesTheHeldCopyWhenTheRowIsGone) {
  ASSERT_TRUE(set_open_duplicate_result(*state_, small_dup_result()));
  shell("DELETE FROM open_duplicate_group; DELETE FROM open_duplicate_result;");
  auto loaded = load_open_duplicate_result(*state_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_EQ(held(), std::nullopt);
}

TEST_F(OpenResultAccessors, ADamagedRowFailsTheLoadAndLeavesTheHeldCopy) {
  const auto result = small_dup_result();
  ASSERT_TRUE(set_open_duplicate_result(*state_, result));
  // Trailing text after the JSON list makes the selection unparsable, reported with a line and
  // column; the negative elapsed_ms set here shows up again below.
  shell("UPDATE open_duplicate_result SET selected_ids_json = '[12] x', elapsed_ms = -4;");
  auto loaded = load_open_duplicate_result(*state_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("at line 1 column"), std::string::npos) << loaded.error();
  EXPECT_EQ(held(), result);

  // Negative counts read as 0.
  shell("UPDATE open_duplicate_result SET selected_ids_json = '[12]', exact_groups = -1, similar_groups = -2;");
  loaded = load_open_duplicate_result(*state_);
  // A successful load needs both a value and a non-empty optional, hence `loaded && *loaded`.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "no result" : loaded.error());
  EXPECT_EQ((*loaded)->elapsed_ms, 0u);
  EXPECT_EQ((*loaded)->exact_groups, 0u);
  EXPECT_EQ((*loaded)->similar_groups, 0u);
}

TEST_F(OpenResultAccessors, SelectionIsStoredAsGivenOrRefusedWithoutAResult) {
  ASSERT_TRUE(set_open_duplicate_result(*state_, small_dup_result({12})));
  // Unlike keep_selectable_ids, the setter keeps the order given, the unknown id 999 and the copy
  // ids, unchecked against the groups.
  ASSERT_TRUE(set_duplicate_selection(*state_, {22, 13, 999}));
  EXPECT_EQ(shell("SELECT selected_ids_json FROM open_duplicate_result;"), "[22,13,999]\n");
  EXPECT_EQ(held()->selected_ids, (std::vector<std::int64_t>{22, 13, 999}));

  ASSERT_TRUE(set_duplicate_selection(*state_, {}));
  EXPECT_EQ(shell("SELECT selected_ids_json FROM open_duplicate_result;"), "[]\n");
  EXPECT_TRUE(held()->selected_ids.empty());

  // The rows are gone, the copy in memory is not: it stays as it was.
  ASSERT_TRUE(set_duplicate_selection(*state_, {13}));
  // The rows go while memory still holds the result with selection {13}.
  shell("DELETE FROM open_duplicate_group; DELETE FROM open_duplicate_result;");
  auto refused = set_duplicate_selection(*state_, {12});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "There is no open duplicate result");
  EXPECT_EQ(held()->selected_ids, (std::vector<std::int64_t>{13}));
}

// Only non-reference members survive, in the order and number given: references 11 and 21 and the
// outside id 999 drop, while 13 listed twice stays twice.
TEST(SavedSearchSelection, KeepsOnlyCopiesOfTheResultInTheirOrder) {
  const auto result = small_dup_result();
  const struct {
    std::vector<std::int64_t> selected, kept;
  } cases[] = {
      {{11, 999, 22, 13}, {22, 13}},  // a reference copy and an outside file drop out
      {{}, {}},
      {{21, 11}, {}},
      {{13, 12, 13}, {13, 12, 13}},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_selectable_ids(result, c.selected), c.kept);
}

}  // namespace
}  // namespace morvane::desktop

// Re-rooting a published folder on real folders and a real catalogue.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "support/folder_rows_fixture.h"
#include "morvane/catalog/sources/source.h"

using namespace morvane::catalog;
using morvane::catalog::testing::FolderRowsTest;

namespace {

class PublishedFolderMoveTest : public FolderRowsTest {
 protected:
  // Counts a source's root_moved events that carry an empty rel_path and no content, size or
  // mtime, which is the shape a re-rooting writes.
  std::int64_t root_moved_events(std::int64_t id) {
    return count(fmt::format(
        "SELECT COUNT(*) FROM location_event WHERE source_id = {} AND event = 'root_moved' AND rel_path = '' "
        "AND content_id IS NULL AND size IS NULL AND mtime_ms IS NULL",
        id));
  }
};

}  // namespace

// A label equal to the old directory's name follows the new directory's name, while a label with
// any other text is kept.
TEST_F(PublishedFolderMoveTest, LabelsFollowTheDirectoryUnlessChosen) {
  struct Case {
    const char* what;
    const char* old_path;
    const char* label;
    const char* new_dir;
    const char* want_label;
  } cases[] = {{"label was the old directory's name", "/mnt/a/Photos", "Photos", "Pictures", "Pictures"},
               {"label of the user's own", "/mnt/b/Photos", "Family pictures", "Pictures2", "Family pictures"}};
  for (const auto& c : cases) {
    auto id = add_source(c.old_path, c.label);
    auto target = dir() / "new" / c.new_dir;
    std::filesystem::create_directories(target);
    // The target is passed with a "." segment, and the stored path is its canonical form.
    auto moved = move_published_folder(db(), id, dir() / "new" / "." / c.new_dir);
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(moved->path, std::filesystem::canonical(target).string()) << c.what;
    EXPECT_EQ(moved->label, c.want_label) << c.what;
    EXPECT_TRUE(moved->online) << c.what;
    // Each move records exactly one root_moved event.
    EXPECT_EQ(root_moved_events(id), 1) << c.what;
    // The folder's volume is registered for the new place.
    EXPECT_EQ(count(fmt::format("SELECT volume_id IS NOT NULL FROM sources WHERE id = {}", id)), 1) << c.what;
  }
}

// A symlinked target is stored as the real folder's canonical path. The old label "link" was the
// old directory's name, so the label becomes "real".
TEST_F(PublishedFolderMoveTest, LinksAreResolved) {
  auto real = dir() / "real";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir() / "link");
  auto id = add_source("/somewhere/link", "link");
  auto moved = move_published_folder(db(), id, dir() / "link");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->path, std::filesystem::canonical(real).string());
  EXPECT_EQ(moved->label, "real");
}

TEST_F(PublishedFolderMoveTest, RefusalsWriteNothing) {
  auto taken = dir() / "taken";
  std::filesystem::create_directories(taken);
  std::ofstream(dir() / "file.txt") << "x";
  auto id = add_source("/old/a", "a");
  // The second source already owns the canonical path of taken, so moving the first source there
  // must be refused.
  add_source(std::filesystem::canonical(taken).string(), "taken");

  struct Case {
    const char* what;
    std::filesystem::path target;
    CatalogErrorKind kind;
    std::string text;
  } cases[] = {
      {"another own folder's path", taken, CatalogErrorKind::Other,
       std::filesystem::canonical(taken).string() + " is already a published folder"},
      {"a path that does not exist", dir() / "absent", CatalogErrorKind::Io, ""},
      {"a file", dir() / "file.txt", CatalogErrorKind::Other,
       "not a folder: " + std::filesystem::canonical(dir() / "file.txt").string()},
  };
  for (const auto& c : cases) {
    auto moved = move_published_folder(db(), id, c.target);
    ASSERT_FALSE(moved) << c.what;
    EXPECT_EQ(moved.error().kind, c.kind) << c.what;
    // An empty expected text means only the error kind is checked, as for the absent path.
    if (!c.text.empty()) {
      EXPECT_EQ(moved.error().text, c.text) << c.what;
    }
  }
  // After all three refusals, the first source keeps its old path and has no root_moved event.
  EXPECT_EQ(text(fmt::format("SELECT path FROM sources WHERE id = {}", id)), "/old/a");
  EXPECT_EQ(root_moved_events(id), 0);

  // The target exists, so the failure comes only from the unknown source id 999.
  auto missing = move_published_folder(db(), 999, taken);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "no such source: 999");
}

// A move to the path the source already has is not skipped, so two calls give two events.
TEST_F(PublishedFolderMoveTest, MovingToItsOwnPathRecordsAnotherEvent) {
  auto here = dir() / "here";
  std::filesystem::create_directories(here);
  auto id = add_source(std::filesystem::canonical(here).string(), "here");
  ASSERT_TRUE(move_published_folder(db(), id, here));
  ASSERT_TRUE(move_published_folder(db(), id, here));
  EXPECT_EQ(root_moved_events(id), 2);
}

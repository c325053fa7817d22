// The current library's statistics are taken from its own folder, database
// and thumbnail store; its previews take no part.
#include "morvane/desktop/library/library_statistics.h"

#include <gtest/gtest.h>

#include <string>

#include "library_fixture.h"

namespace morvane::desktop {
namespace {

class LibraryStatisticsPathsTest : public testing::LibraryTest {};

TEST_F(LibraryStatisticsPathsTest, FiguresComeFromTheLibraryPaths) {
  // The library's folder, database, thumbnail store and preview store are all derived from the
  // single folder dir()/lib.
  const LibraryPaths paths = library_paths_for(dir() / "lib");
  testing::make_catalogue(paths.database);
  testing::write_text(paths.thumbnails / "ab" / "1.webp", "12345");
  // The 10-byte preview must not count: thumbs_bytes is 5, which is only the thumbnail's "12345".
  testing::write_text(paths.previews / "ab" / "1.webp", "1234567890");
  auto db = catalog::open_catalog(paths.database);
  ASSERT_TRUE(db) << db.error().to_string();

  auto stats = library_statistics(*db, paths);
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->library_dir, paths.folder.string());
  EXPECT_EQ(stats->db_path, paths.database.string());
  EXPECT_EQ(stats->thumbs_dir, paths.thumbnails.string());
  EXPECT_EQ(stats->thumbs_files, 1u);
  EXPECT_EQ(stats->thumbs_bytes, 5u);
  // The shell prints one count per line, so the expected text is the number followed by "\n".
  EXPECT_EQ(std::to_string(stats->sources) + "\n", testing::sqlite3_shell(paths.database, "SELECT COUNT(*) FROM sources"));
  EXPECT_EQ(std::to_string(stats->total_files) + "\n",
            testing::sqlite3_shell(paths.database, "SELECT COUNT(*) FROM files WHERE missing_at IS NULL"));
}

}  // namespace
}  // namespace morvane::desktop

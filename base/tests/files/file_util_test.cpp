/*
 * Checks that atomic_write_file replaces a file's contents with the requested mode, leaves only
 * the final file behind, and names a missing parent folder in its error. Also checks that TempDir
 * creates a private folder and deletes it, contents included, when it goes out of scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "morvane/base/files/file_util.h"

using namespace morvane::base;

TEST(FileUtil, AtomicWriteReplacesAndSetsMode) {
  auto dir = TempDir::create("base-test");
  ASSERT_TRUE(dir) << dir.error();
  struct stat st{};
  ASSERT_EQ(stat(dir->path().c_str(), &st), 0);
  // TempDir makes its folder accessible to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto file = dir->path() / "settings.json";
  ASSERT_TRUE(atomic_write_file(file, "one", 0600));
  ASSERT_TRUE(atomic_write_file(file, "two", 0600));
  EXPECT_EQ(read_file(file).value(), "two");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir->path()), {}), 1);

  auto missing = atomic_write_file(dir->path() / "no-such-folder" / "x", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos);
}

TEST(FileUtil, TempDirIsRemoved) {
  std::filesystem::path p;
  {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir);
    p = dir->path();
    // A file inside shows the removal is recursive, not just the removal of an empty folder.
    ASSERT_TRUE(atomic_write_file(p / "f", "x"));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}

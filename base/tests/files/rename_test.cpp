/*
 * Exercises the two rename variants on real files in a temporary folder. rename_no_replace moves a
 * path only when the target name is free and reports EEXIST otherwise; rename_exchange swaps two
 * existing paths. Both return the errno as their error value. Contents are read back after every
 * call to prove that a refused call left both sides untouched.
 */
#include "morvane/base/files/rename.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "morvane/base/files/file_util.h"

using namespace morvane::base;

namespace {

// ASSERT_TRUE needs a function returning void; on failure it returns from this helper and marks
// the calling test failed.
void write(const std::filesystem::path& p, std::string_view text) { ASSERT_TRUE(atomic_write_file(p, text)); }

}  // namespace

TEST(Rename, NoReplaceMovesToAFreeNameAndRefusesATakenOne) {
  auto dir = TempDir::create("rename-test");
  ASSERT_TRUE(dir) << dir.error();
  const auto a = dir->path() / "a";
  const auto b = dir->path() / "b";
  const auto c = dir->path() / "c";
  write(a, "first");
  write(b, "second");

  auto refused = rename_no_replace(a, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ(read_file(a).value(), "first");
  EXPECT_EQ(read_file(b).value(), "second");

  ASSERT_TRUE(rename_no_replace(a, c));
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(read_file(c).value(), "first");

  // Directories move under the same rule as files.
  std::filesystem::create_directory(dir->path() / "folder");
  ASSERT_TRUE(rename_no_replace(dir->path() / "folder", dir->path() / "moved"));
  EXPECT_TRUE(std::filesystem::is_directory(dir->path() / "moved"));
}

TEST(Rename, ExchangeSwapsTwoFoldersAndNeedsBoth) {
  auto dir = TempDir::create("rename-test");
  ASSERT_TRUE(dir) << dir.error();
  const auto old_set = dir->path() / "current";
  const auto new_set = dir->path() / "staged";
  std::filesystem::create_directory(old_set);
  std::filesystem::create_directory(new_set);
  write(old_set / "f", "old");
  write(new_set / "f", "new");

  ASSERT_TRUE(rename_exchange(new_set, old_set));
  EXPECT_EQ(read_file(old_set / "f").value(), "new");
  EXPECT_EQ(read_file(new_set / "f").value(), "old");

  // Exchange needs both paths; with one absent it fails with ENOENT, and old_set keeps the
  // contents it got from the swap above.
  auto missing = rename_exchange(dir->path() / "absent", old_set);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_EQ(read_file(old_set / "f").value(), "new");
}

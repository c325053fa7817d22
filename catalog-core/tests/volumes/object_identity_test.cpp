/*
 * Tests how a file system object's identity is read. The object id comes from the inode number and
 * an optional guard from a seconds-and-nanoseconds time, both as byte blobs written low byte
 * first. Both must follow the object across a rename. The file also checks walk_entry_metadata,
 * which either reads fresh metadata or returns the recorded one, depending on the entry's flags.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/volumes/object_identity.h"

using namespace morvane::catalog;
using morvane::base::TempDir;
namespace fs = std::filesystem;

TEST(ObjectIdentity, GuardBytes) {
  struct Case {
    bool has;
    std::int64_t secs;
    std::uint32_t nsec;
    std::optional<Blob> guard;
  } cases[] = {
      {false, 100, 0, std::nullopt},
      {true, -1, 999999999, std::nullopt},  // before 1970
      {true, 0, 0, Blob(8, 0)},
      {true, 1, 999999999, Blob{0xcf, 0x07, 0, 0, 0, 0, 0, 0}},  // 1999 ms
      {true, 1700000000, 123456789, Blob{0x7b, 0x68, 0xe5, 0xcf, 0x8b, 0x01, 0, 0}},
  };
  // No time, or a time before 1970, gives no guard. Otherwise whole milliseconds fill eight bytes
  // low byte first, with partial ones dropped: 1 s plus 999999999 ns counts as 1999.
  for (const auto& c : cases) EXPECT_EQ(guard_bytes(c.has, c.secs, c.nsec), c.guard) << c.secs;
  // The 64-bit id is written low byte first into 16 bytes, with the upper eight zero.
  EXPECT_EQ(object_id_bytes(0x0102030405060708ull),
            (Blob{8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ObjectIdentity, FollowsTheObjectNotTheName) {
  auto dir = TempDir::create("ident");
  ASSERT_TRUE(dir);
  auto a = dir->path() / "a.jpg";
  std::ofstream(a) << "x";
  struct stat st {};
  ASSERT_EQ(::lstat(a.c_str(), &st), 0);

  auto before = read_object_identity(a);
  ASSERT_TRUE(before);
  // The id must equal the inode number that lstat reports.
  EXPECT_EQ(before->object_id, object_id_bytes(st.st_ino));
  // The guard may be absent; when present it is eight bytes.
  if (before->guard) {
    EXPECT_EQ(before->guard->size(), 8u);
  }

  auto moved = dir->path() / "sub" / "b.jpg";
  fs::create_directories(moved.parent_path());
  // A rename within the same temporary folder keeps the inode, so the id and guard are unchanged.
  fs::rename(a, moved);
  auto after = read_object_identity(moved);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->object_id, before->object_id);
  EXPECT_EQ(after->guard, before->guard);

  // A link is read as itself; a folder has an identity too; a missing path none.
  fs::create_symlink(moved, dir->path() / "link");
  // Read without following, the link has its own inode, unlike its target.
  EXPECT_NE(read_object_identity(dir->path() / "link")->object_id, after->object_id);
  EXPECT_TRUE(read_object_identity(dir->path() / "sub"));
  EXPECT_FALSE(read_object_identity(dir->path() / "missing"));
}

TEST(WalkEntryMetadata, FreshOrRecorded) {
  auto dir = TempDir::create("walk");
  ASSERT_TRUE(dir);
  auto file = dir->path() / "f.jpg";
  std::ofstream(file) << "12345";
  auto link = dir->path() / "l.jpg";
  fs::create_symlink(file, link);
  auto sub = dir->path() / "d";
  fs::create_directory(sub);

  FileMetadata recorded;
  recorded.size = 999;

  auto dir_meta = walk_entry_metadata(WalkEntry{sub, true, false, false, recorded});
  ASSERT_TRUE(dir_meta);
  EXPECT_TRUE(dir_meta->is_dir());

  // With the last two flags true the link is followed and the real size 5 is read; with the last
  // flag false, the recorded size 999 comes back instead.
  auto followed = walk_entry_metadata(WalkEntry{link, false, true, true, recorded});
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_regular());
  EXPECT_EQ(followed->size, 5u);

  auto kept = walk_entry_metadata(WalkEntry{link, false, true, false, recorded});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size, 999u);

  // A missing path gives no metadata even though a recorded value was passed.
  EXPECT_FALSE(walk_entry_metadata(WalkEntry{dir->path() / "gone", true, false, false, recorded}));
  // With false, the link itself is reported rather than its target.
  EXPECT_TRUE(read_file_metadata(link, false)->is_symlink());
}

// Folder source registration on a real catalogue, with a mount table fixture
// whose network mounts give the folders a stable volume identifier.
#include "morvane/catalog/sources/folder_source_registration.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/db_test_support.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

// Each test works in a canonical temporary folder holding two mount points and a plain local
// folder. A catalogue is opened in it, and the mountinfo, sys and dev roots point into it.
class FolderSourceRegistration : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // The canonical form is used so that expected path strings compare equal to the resolved paths
    // registration returns.
    base_ = fs::canonical(dir());
    fs::create_directories(base_ / "mntA/Photos/sub");
    fs::create_directories(base_ / "mntB/Photos");
    fs::create_directories(base_ / "local");
    std::ofstream(base_ / "local/file.jpg") << "x";
    roots_ = {base_ / "mountinfo", base_ / "sys", base_ / "dev"};
    // The table has two lines: the root tmpfs, and an nfs4 export on device 0:50 mounted at mntA.
    // Each line's fields are mount id, parent id, device, root within the filesystem, mount point,
    // options, separator, type and source.
    std::ofstream(roots_.mountinfo) << "21 1 0:20 / / rw - tmpfs tmpfs rw\n"
                                    << "26 21 0:50 / " << (base_ / "mntA").string() << " rw - nfs4 NAS:/export rw\n";
    auto opened = open_catalog(base_ / "catalog.sqlite");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
  }

  // Rewrites the table so that the same export, on the same device 0:50, is mounted at mntB
  // instead of mntA.
  void remount_at_b() {
    std::ofstream(roots_.mountinfo) << "21 1 0:20 / / rw - tmpfs tmpfs rw\n"
                                    << "26 21 0:50 / " << (base_ / "mntB").string() << " rw - nfs4 NAS:/export rw\n";
  }

  fs::path base_;
  VolumeRoots roots_;
  Database db_;
};

// "mntA/./Photos/sub/.." resolves to mntA/Photos, so it finds the first row. The subfolder is a
// distinct folder and gets its own row.
TEST_F(FolderSourceRegistration, SameFolderTwiceAndSubfolders) {
  auto first = add_folder_source(db_, base_ / "mntA/Photos", roots_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->path, (base_ / "mntA/Photos").string());
  EXPECT_EQ(first->label, "Photos");
  auto again = add_folder_source(db_, base_ / "mntA/./Photos/sub/..", roots_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->id, first->id);
  auto sub = add_folder_source(db_, base_ / "mntA/Photos/sub", roots_);
  ASSERT_TRUE(sub);
  EXPECT_NE(sub->id, first->id);
}

// After the remount, mntB/Photos is the same folder of the same export. The row is reused with its
// path updated, and the table still holds one source.
TEST_F(FolderSourceRegistration, FolderBackOnTheSameDiskElsewhereKeepsItsRow) {
  auto first = add_folder_source(db_, base_ / "mntA/Photos", roots_);
  ASSERT_TRUE(first) << first.error().to_string();
  remount_at_b();
  auto moved = add_folder_source(db_, base_ / "mntB/Photos", roots_);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->id, first->id);
  EXPECT_EQ(moved->path, (base_ / "mntB/Photos").string());
  auto stmt = db_.prepare("SELECT count(*) FROM sources");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->column_int64(0), 1);
}

TEST_F(FolderSourceRegistration, AFolderReachedThroughABindMountIsTheSameFolder) {
  // The share's Photos folder is also bound to another place.
  fs::create_directories(base_ / "bound");
  // Mount 27 binds the export's /Photos root at bound on the same device, so bound and mntA/Photos
  // are one folder.
  std::ofstream(roots_.mountinfo) << "21 1 0:20 / / rw - tmpfs tmpfs rw\n"
                                  << "26 21 0:50 / " << (base_ / "mntA").string() << " rw - nfs4 NAS:/export rw\n"
                                  << "27 21 0:50 /Photos " << (base_ / "bound").string()
                                  << " rw - nfs4 NAS:/export rw\n";
  auto first = add_folder_source(db_, base_ / "mntA/Photos", roots_);
  ASSERT_TRUE(first) << first.error().to_string();
  auto again = add_folder_source(db_, base_ / "bound", roots_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->id, first->id) << "one folder, one catalogue row";
  // The single row is stored relative to its volume as "Photos", and the volume's mount point
  // stays at mntA, where the first registration found it.
  auto stmt = db_.prepare("SELECT count(*), min(s.volume_rel), min(v.mount_point) FROM sources s "
                          "JOIN volume v ON v.id = s.volume_id");
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->column_int64(0), 1);
  EXPECT_EQ(stmt->column_text(1), "Photos");
  EXPECT_EQ(stmt->column_text(2), (base_ / "mntA").string());
}

TEST_F(FolderSourceRegistration, Refusals) {
  auto file = add_folder_source(db_, base_ / "local/file.jpg", roots_);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "not a folder: " + (base_ / "local/file.jpg").string());
  // A path that does not exist fails with an Io-kind error rather than with the not-a-folder text.
  auto missing = add_folder_source(db_, base_ / "nowhere", roots_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CatalogErrorKind::Io);
  // A name that is not UTF-8 cannot be stored without changing it.
  const fs::path bad = base_ / "local" / std::string("caf\xe9", 4);
  // The directory really exists, so the refusal comes from the name check and not from a missing
  // path.
  fs::create_directories(bad);
  auto refused = add_folder_source(db_, bad, roots_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CatalogErrorKind::Other);
  EXPECT_TRUE(refused.error().text.starts_with("folder path is not valid UTF-8: ")) << refused.error().text;
  // The volume of an unidentified disk is no obstacle.
  VolumeRoots none = roots_;
  // The copy keeps sys and dev but points mountinfo at a file that does not exist.
  none.mountinfo = base_ / "no-table";
  auto plain = add_folder_source(db_, base_ / "local", none);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->label, "local");
  // A root folder is labelled with its whole path.
  auto root = add_folder_source(db_, "/", none);
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(root->label, "/");
}

}  // namespace
}  // namespace morvane::catalog

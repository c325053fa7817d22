// The missing-file phase: only a path that does not exist counts as gone,
// gone files are re-homed to the newer row of another local folder that
// holds their bytes, and files moved in from another folder keep their
// history.
#include <sys/stat.h>

#include <fmt/format.h>

#include "listing/listing_fixture.h"
#include "morvane/catalog/listing/listing_reconciliation.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {
namespace {

using testing::ListingTest;
namespace fs = std::filesystem;

class Relocation : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    other_root_ = base_ / "other";
    fs::create_directories(other_root_);
    other_ = add_source(other_root_);
  }

  CatalogResult<bool> confirm(const std::vector<std::int64_t>& ids) {
    ScanOptions options = default_scan_options_for(2);
    options.writer_lock = lock_;
    ListingOutcome listing;
    ReconcileReporting reporting;
    FolderScanSummary summary;
    reporting.summary = &summary;
    std::atomic<bool> cancel{false};
    auto r = confirm_missing_files(db_, source_, ids, listing, options, reporting, 1000, cancel);
    confirmed_ = summary;
    return r;
  }

  fs::path other_root_;
  std::int64_t other_ = 0;
  FolderScanSummary confirmed_;
};

TEST_F(Relocation, OnlyAPathThatDoesNotExistIsGone) {
  put("present.jpg", "here");
  put("locked/inside.jpg", "behind a folder without access");
  put("gone.jpg", "will go");
  put("file.jpg", "a file where a folder was");
  scan();
  // A row whose path runs through a file is gone as well (not a directory).
  ASSERT_TRUE(db_.execute("UPDATE files SET rel_path = 'file.jpg/x.jpg' WHERE rel_path = 'file.jpg'"));
  fs::remove(root_ / "gone.jpg");
  ::chmod((root_ / "locked").c_str(), 0);
  CatalogResult<bool> result;
  testing::without_permission_override([&] {
    result = confirm({*row_id("present.jpg"), *row_id("locked/inside.jpg"), *row_id("gone.jpg"),
                      *row_id("file.jpg/x.jpg")});
  });
  ::chmod((root_ / "locked").c_str(), 0755);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(*result);
  EXPECT_FALSE(missing("present.jpg"));
  EXPECT_FALSE(missing("locked/inside.jpg")) << "a permission error keeps the file";
  EXPECT_TRUE(missing("gone.jpg"));
  EXPECT_TRUE(missing("file.jpg/x.jpg"));
  EXPECT_EQ(confirmed_.missing, 2u);
}

TEST_F(Relocation, ALinkOnThePathIsNeverFollowedToAFileOutside) {
  // Each row's place in the folder is taken by a link to a folder or file
  // outside that holds a file of the same name.
  struct Case {
    const char* rel;
    const char* link;    // the entry replaced by a link, relative to the folder
    const char* target;  // what the link points to, relative to the outside folder
  };
  const Case cases[] = {
      {"trip/day/a.jpg", "trip", "trip"},
      {"trip2/day/b.jpg", "trip2/day", "trip2/day"},
      {"c.jpg", "c.jpg", "c.jpg"},
  };
  const fs::path outside = base_ / "outside";
  for (const auto& c : cases) put(c.rel, "inside");
  scan();
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    put(outside, c.rel, "outside");
    ids.push_back(*row_id(c.rel));
    fs::remove_all(root_ / c.link);
    fs::create_symlink(outside / c.target, root_ / c.link);
  }
  auto result = confirm(ids);
  ASSERT_TRUE(result) << result.error().to_string();
  for (const auto& c : cases) EXPECT_TRUE(missing(c.rel)) << c.rel;
  EXPECT_EQ(confirmed_.missing, 3u);
}

TEST_F(Relocation, GoneFileIsReHomedToTheFolderItMovedTo) {
  put("trip/IMG_1.jpg", "trip picture");
  put("trip/IMG_2.jpg", "second picture");
  scan();
  hash_row("trip/IMG_1.jpg");
  hash_row("trip/IMG_2.jpg");
  const auto old_uuid = column("SELECT uuid FROM files WHERE rel_path = 'trip/IMG_1.jpg'");
  // Moved into the other folder, which is scanned first: there they are new,
  // unhashed rows.
  fs::rename(root_ / "trip/IMG_1.jpg", other_root_ / "img_1.JPG");
  fs::rename(root_ / "trip/IMG_2.jpg", other_root_ / "elsewhere.jpg");
  scan("ext4", other_, other_root_);
  const auto target = row_id("img_1.JPG", other_);
  ASSERT_TRUE(target);
  auto s = scan();
  EXPECT_EQ(s.moved_between_folders, 2u);
  EXPECT_EQ(s.missing, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE source_id = " + std::to_string(source_)), 0);
  EXPECT_EQ(row_id("img_1.JPG", other_), target) << "the target row keeps its id";
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE source_id = " + std::to_string(other_) +
                  " AND content_id IS NOT NULL AND hashed_mtime_ms = mtime_ms"),
            2)
      << "hashed without being read again";
  EXPECT_EQ(count("SELECT count(*) FROM location_event WHERE event = 'moved_between_folders' AND reason = 'exact' "
                  "AND old_rel_path LIKE 'trip/%'"),
            2);
  EXPECT_NE(old_uuid.front(), column("SELECT uuid FROM files WHERE rel_path = 'img_1.JPG'").front());
}

TEST_F(Relocation, FileMovedInFromAnotherFolderKeepsItsHistory) {
  put(other_root_, "a.jpg", "a picture that travels");
  scan("ext4", other_, other_root_);
  hash_row("a.jpg", other_);
  fs::rename(other_root_ / "a.jpg", root_ / "b.jpg");
  // The other folder is scanned first: the file is missing there.
  auto first = scan("ext4", other_, other_root_);
  EXPECT_EQ(first.missing, 1u);
  auto s = scan();
  EXPECT_EQ(s.moved_between_folders, 1u);
  EXPECT_EQ(s.read_to_match, 1u);
  EXPECT_EQ(s.added, 0u);
  EXPECT_FALSE(row_id("a.jpg", other_));
  ASSERT_TRUE(row_id("b.jpg"));
  EXPECT_EQ(count("SELECT count(*) FROM files WHERE rel_path = 'b.jpg' AND content_id IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM location_event WHERE event = 'moved_between_folders' AND rel_path = 'b.jpg'"), 1);
}

TEST_F(Relocation, ARolledBackBatchKeepsTheMovedFilesImages) {
  thumbnail_folder_ = base_ / "thumbnails";
  put(other_root_, "a.jpg", "a picture that travels");
  scan("ext4", other_, other_root_);
  hash_row("a.jpg", other_);
  const auto old_id = *row_id("a.jpg", other_);
  const auto old_uuid = column(fmt::format("SELECT uuid FROM files WHERE id = {}", old_id)).front();
  // Its thumbnail, poster and preview, with the thumbnail's row.
  const std::vector<fs::path> images{
      *thumbnail_blob_key(*thumbnail_folder_, old_uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP),
      *thumbnail_poster_path(*thumbnail_folder_, old_uuid),
      *thumbnail_blob_key(*thumbnail_folder_, old_uuid, CacheImageKind::Preview, ThumbnailFormat::Jpeg)};
  for (const auto& p : images) put(p.parent_path(), p.filename().string(), "image of " + old_uuid);
  ASSERT_TRUE(db_.execute(fmt::format(
      "INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
      "VALUES ({}, 'webp', '{}', 20, 1, 1, 1)",
      old_id, *blob_key_text(*thumbnail_folder_, images[0]))));

  // The file moves here, beside a new file whose row the catalogue refuses:
  // the move and the refused row share one batch, which is rolled back.
  fs::rename(other_root_ / "a.jpg", root_ / "b.jpg");
  scan("ext4", other_, other_root_);
  // The same size as the moved file, so it waits for the reconciliation too.
  put("z.jpg", std::string(std::string("a picture that travels").size(), 'z'));
  ASSERT_TRUE(db_.execute("CREATE TEMP TRIGGER refuse BEFORE INSERT ON files WHEN new.rel_path = 'z.jpg' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  FolderScanSummary summary;
  auto done = try_scan(summary);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().to_string().find("refused"), std::string::npos) << done.error().to_string();

  EXPECT_EQ(row_id("a.jpg", other_), old_id) << "the rollback keeps the old row";
  EXPECT_FALSE(row_id("b.jpg"));
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM thumbnails WHERE file_id = {}", old_id)), 1);
  for (const auto& p : images) EXPECT_TRUE(fs::exists(p)) << p << " went with a move that never happened";

  // Once the batch can commit, the move goes through and the old images go.
  ASSERT_TRUE(db_.execute("DROP TRIGGER refuse"));
  auto s = scan();
  EXPECT_EQ(s.moved_between_folders, 1u);
  EXPECT_FALSE(row_id("a.jpg", other_));
  const auto new_uuid = column("SELECT uuid FROM files WHERE rel_path = 'b.jpg'").front();
  EXPECT_TRUE(fs::exists(
      *thumbnail_blob_key(*thumbnail_folder_, new_uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP)));
  for (const auto& p : images) EXPECT_FALSE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace morvane::catalog

// Resetting a folder's processing results on a real catalogue and a real
// thumbnail store: each switch alone, shared rows, and a thumbnail reset
// whose row statements fail after the files were removed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <map>

#include "support/folder_rows_fixture.h"
#include "morvane/catalog/sources/processing_reset.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

using namespace morvane::catalog;
using morvane::catalog::testing::FileSpec;
using morvane::catalog::testing::FolderRowsTest;

namespace {

// Builds a folder "photos" with four files and a source "other" with one twin. The twin shares a
// content row and a metadata row with a.jpg, so the tests can show which shared rows a reset of
// one folder touches.
class FolderProcessingResetTest : public FolderRowsTest {
 protected:
  void SetUp() override {
    FolderRowsTest::SetUp();
    thumbs = dir() / "thumbnails";
    folder = add_source("/photos", "photos");
    other = add_source("/other", "other");

    // a.jpg starts with a recorded thumbnail failure, so the thumbnail reset can be seen clearing
    // it.
    present = add_file(folder, {.rel_path = "a.jpg", .thumbnail_failure = "broken"});
    missing = add_file(folder, {.rel_path = "gone.jpg", .missing_at = 9});
    cloud = add_file(folder, {.rel_path = "cloud.jpg", .availability = "cloud_only"});
    stale = add_file(folder, {.rel_path = "stale.jpg"});
    twin = add_file(other, {.rel_path = "a.jpg"});

    shared = add_content(1);
    // One content row is linked to files of both sources. This lets the hash test show the shared
    // fingerprint going while the twin keeps its link.
    link(present, shared);
    link(twin, shared);
    // The twin shares the present file's metadata row, as identical bytes do.
    exec(fmt::format("UPDATE files SET metadata_id = (SELECT metadata_id FROM files WHERE id = {}) WHERE id = {}",
                     present, twin));
    // The shared metadata row gets an error, so the metadata test can check that the error text
    // survives the row going pending.
    exec(fmt::format("UPDATE media_metadata SET error = 'old error' WHERE id = (SELECT metadata_id FROM files "
                     "WHERE id = {})",
                     present));
    auto c_missing = add_content(2), c_cloud = add_content(3), c_stale = add_content(4);
    link(missing, c_missing);
    link(cloud, c_cloud);
    link(stale, c_stale);
    exec(fmt::format("UPDATE files SET size = size + 1 WHERE id = {}", stale));  // its link is no longer valid
    // One pdq fingerprint per content row gives the starting total of four that the tests count
    // down from.
    for (auto c : {shared, c_missing, c_cloud, c_stale}) add_fingerprint(c, "pdq");

    // Only a.jpg, gone.jpg and the twin get cache images and thumbnail rows, so the folder owns
    // two of the three rows and the other source owns one.
    for (auto id : {present, missing, twin}) {
      auto uuid = *text(fmt::format("SELECT uuid FROM files WHERE id = {}", id));
      // Each file gets a WebP thumbnail, a poster and a JPEG preview on disk, but only the WebP
      // path is kept in cache_files for the existence checks.
      auto path = *thumbnail_blob_key(thumbs, uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP);
      write(path);
      write(*thumbnail_poster_path(thumbs, uuid));
      write(*thumbnail_blob_key(thumbs, uuid, CacheImageKind::Preview, ThumbnailFormat::Jpeg));
      // The row stores the key text that blob_key_text derives from the written path, along with
      // fixed size and source stamps that no test reads.
      exec(fmt::format("INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, "
                       "created_at) VALUES ({}, 'webp', '{}', 4, 100, 1000, 1)",
                       id, *blob_key_text(thumbs, path)));
      cache_files[id] = path;
    }
  }

  // Parent folders are created first because the store's subfolders do not exist yet in a fresh
  // temporary folder.
  static void write(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "img";
  }

  // The state is pasted into the SQL text, so callers pass only the fixed words used here.
  std::int64_t state_count(const std::string& state) {
    return count("SELECT COUNT(*) FROM media_metadata WHERE state = '" + state + "'");
  }

  std::filesystem::path thumbs;
  std::int64_t folder = 0, other = 0, present = 0, missing = 0, cloud = 0, stale = 0, twin = 0, shared = 0;
  std::map<std::int64_t, std::filesystem::path> cache_files;
};

}  // namespace

// The refresh mode decides the switches. "scan" and the empty mode reset nothing, "hashes" and
// "fingerprints" both set hashes and fingerprints, and "all" sets every switch.
TEST(ProcessingResetModes, RefreshModesChooseSwitches) {
  struct {
    const char* mode;
    bool metadata, hashes, fingerprints, thumbnails;
  } cases[] = {{"scan", false, false, false, false},     {"", false, false, false, false},
               {"thumbnails", false, false, false, true}, {"metadata", true, false, false, false},
               {"hashes", false, true, true, false},      {"fingerprints", false, true, true, false},
               {"all", true, true, true, true}};
  for (const auto& c : cases) {
    auto r = processing_reset_for_refresh(c.mode);
    EXPECT_EQ(r.metadata, c.metadata) << c.mode;
    EXPECT_EQ(r.hashes, c.hashes) << c.mode;
    EXPECT_EQ(r.fingerprints, c.fingerprints) << c.mode;
    EXPECT_EQ(r.thumbnails, c.thumbnails) << c.mode;
  }
}

// An empty reset leaves the fixture's starting counts: three thumbnail rows, four fingerprints,
// five linked files, five metadata rows in state ok, and every cache image.
TEST_F(FolderProcessingResetTest, NothingChosenChangesNothing) {
  ASSERT_TRUE(reset_folder_processing(db(), folder, {}, thumbs));
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL"), 5);
  EXPECT_EQ(state_count("ok"), 5);
  for (const auto& [id, path] : cache_files) EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(FolderProcessingResetTest, ThumbnailsOfEveryFileOfTheFolder) {
  // Only the two rows of this folder's files go, taking the count from 3 to 1. The twin's image in
  // the other source survives.
  ASSERT_TRUE(reset_folder_processing(db(), folder, {.thumbnails = true}, thumbs));
  EXPECT_FALSE(std::filesystem::exists(cache_files[present]));
  EXPECT_FALSE(std::filesystem::exists(cache_files[missing]));  // missing files' images go too
  EXPECT_TRUE(std::filesystem::exists(cache_files[twin]));
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 1);
  // The count covers all files, so the failure recorded on a.jpg was cleared by the reset.
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE thumbnail_failure IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint"), 4);
}

TEST_F(FolderProcessingResetTest, HashesUnlinkPresentLocalFilesAndDropTheirFingerprints) {
  // A hash failure is set beforehand to show that the reset also puts hash_failed back to 0, along
  // with clearing the link and the hashed size.
  exec(fmt::format("UPDATE files SET hash_failed = 1 WHERE id = {}", present));
  ASSERT_TRUE(reset_folder_processing(db(), folder, {.hashes = true}, thumbs));
  EXPECT_EQ(count(fmt::format("SELECT content_id IS NULL AND hashed_size IS NULL AND hash_failed = 0 "
                              "FROM files WHERE id = {}", present)),
            1);
  // Missing files and cloud placeholders stay linked.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL AND id IN ({}, {})", missing,
                              cloud)),
            2);
  // The shared content's fingerprint goes although the other folder's twin
  // still holds it; the stale link's content keeps its fingerprint.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM content_fingerprint WHERE content_id = {}", shared)), 0);
  // Four fingerprints minus the shared content's one leaves three, so no other content lost its
  // fingerprint.
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint"), 3);
  EXPECT_EQ(count(fmt::format("SELECT content_id IS NOT NULL FROM files WHERE id = {}", twin)), 1);
  // Thumbnail rows stay at three, so the hash switch does not touch thumbnails.
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 3);
}

TEST_F(FolderProcessingResetTest, FingerprintsAloneKeepTheLinks) {
  // One fingerprint goes (4 to 3) while all five links stay, unlike the hash switch, which also
  // unlinks.
  ASSERT_TRUE(reset_folder_processing(db(), folder, {.fingerprints = true}, thumbs));
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL"), 5);
}

TEST_F(FolderProcessingResetTest, MetadataOfPresentLocalFilesIsPendingAgain) {
  ASSERT_TRUE(reset_folder_processing(db(), folder, {.metadata = true}, thumbs));
  // a.jpg (shared with the twin) and stale.jpg; not the missing or cloud ones.
  EXPECT_EQ(state_count("pending"), 2);
  // The twin's row turns pending too, because it is the same metadata row as a.jpg's, even though
  // the twin belongs to the other source.
  EXPECT_EQ(text(fmt::format("SELECT state FROM media_metadata WHERE id = (SELECT metadata_id FROM files "
                             "WHERE id = {})", twin)),
            "pending");
  // Going pending keeps the row's earlier error text.
  EXPECT_EQ(text(fmt::format("SELECT error FROM media_metadata WHERE id = (SELECT metadata_id FROM files "
                             "WHERE id = {})", present)),
            "old error");
}

TEST_F(FolderProcessingResetTest, AFailedThumbnailResetKeepsItsRowsButNotItsFiles) {
  // The temporary trigger aborts any update of thumbnail_failure. With both metadata and
  // thumbnails chosen, the thumbnail step therefore fails at its row statements.
  exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF thumbnail_failure ON files "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = reset_folder_processing(db(), folder, {.metadata = true, .thumbnails = true}, thumbs);
  ASSERT_FALSE(r);
  // The trigger's abort surfaces as a Db-kind catalogue error.
  EXPECT_EQ(r.error().kind, CatalogErrorKind::Db);
  // The failure leaves no transaction open on the connection.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 3);  // both statements rolled back
  // The cache image is already gone, because the rollback does not undo file removal.
  EXPECT_FALSE(std::filesystem::exists(cache_files[present]));
  EXPECT_EQ(state_count("pending"), 0);  // the later steps were skipped
}

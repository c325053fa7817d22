// The changed-file reset on a real catalogue: shared and own metadata rows,
// files with and without content.
#include "morvane/catalog/listing/changed_file_reset.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/folder_rows_fixture.h"

namespace morvane::catalog {
namespace {

using testing::FileSpec;

// Registers one source, /photos, before each test. Its id is used for every file row.
class ChangedFileReset : public testing::FolderRowsTest {
 protected:
  void SetUp() override {
    FolderRowsTest::SetUp();
    source_ = add_source("/photos", "photos");
  }
  std::int64_t source_ = 0;
};

// Files a and b share one content and one metadata row. Resetting a must detach a from both, give
// it a fresh pending metadata row, and leave b's shared row and taken_at untouched.
TEST_F(ChangedFileReset, SharedMetadataIsLeftToTheOtherFiles) {
  const auto a = add_file(source_, FileSpec{"a.jpg"});
  const auto b = add_file(source_, FileSpec{"b.jpg"});
  const auto content = add_content(1);
  link(a, content);
  link(b, content);
  // Both files show the content's one metadata row.
  const auto shared = count(fmt::format("SELECT metadata_id FROM files WHERE id = {}", a));
  exec(fmt::format("UPDATE media_metadata SET content_id = {}, taken_at = 5 WHERE id = {}", content, shared));
  exec(fmt::format("UPDATE files SET metadata_id = {} WHERE id = {}", shared, b));
  exec(fmt::format("INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
                   "VALUES ({}, 'thumb', 'k', 1, 100, 1000, 1)",
                   a));
  exec(fmt::format("UPDATE files SET hash_failed = 1 WHERE id = {}", a));

  // The reset gets the new size, 120, and the new mtime, 7'654'321 ms.
  ASSERT_TRUE(reset_changed_file(db(), source_, a, "a.jpg", 120, 7'654'321));

  EXPECT_EQ(count(fmt::format("SELECT content_id IS NULL AND hashed_size IS NULL AND hashed_mtime_ms IS NULL AND "
                              "hash_failed = 0 FROM files WHERE id = {}",
                              a)),
            1);
  const auto own = count(fmt::format("SELECT metadata_id FROM files WHERE id = {}", a));
  EXPECT_NE(own, shared);
  EXPECT_EQ(text(fmt::format("SELECT state FROM media_metadata WHERE id = {}", own)), "pending");
  // The new row's taken_at is the new mtime rounded down to whole seconds: 7'654'321 ms becomes
  // 7'654'000.
  EXPECT_EQ(count(fmt::format("SELECT taken_at FROM media_metadata WHERE id = {}", own)), 7'654'000);
  EXPECT_EQ(text(fmt::format("SELECT taken_source FROM media_metadata WHERE id = {}", own)), "file_mtime");
  EXPECT_EQ(count(fmt::format("SELECT metadata_id FROM files WHERE id = {}", b)), shared);
  EXPECT_EQ(count(fmt::format("SELECT taken_at FROM media_metadata WHERE id = {}", shared)), 5);
  // Thumbnails made from a's old bytes are removed.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM thumbnails WHERE file_id = {}", a)), 0);
  // The changed event records the content id the file had before the reset, along with its new
  // size and mtime.
  EXPECT_EQ(count(fmt::format("SELECT content_id FROM location_event WHERE event = 'changed' AND rel_path = 'a.jpg' "
                              "AND size = 120 AND mtime_ms = 7654321")),
            content);
}

// A file that owns its metadata row keeps that row, which is set back to pending. Its changed
// event has no content id, because no content was ever linked.
TEST_F(ChangedFileReset, OwnMetadataKeepsItsRow) {
  const auto a = add_file(source_, FileSpec{"a.jpg"});
  const auto own = count(fmt::format("SELECT metadata_id FROM files WHERE id = {}", a));
  ASSERT_TRUE(reset_changed_file(db(), source_, a, "a.jpg", 1, 1));
  EXPECT_EQ(count(fmt::format("SELECT metadata_id FROM files WHERE id = {}", a)), own);
  EXPECT_EQ(text(fmt::format("SELECT state FROM media_metadata WHERE id = {}", own)), "pending");
  EXPECT_EQ(count("SELECT count(*) FROM location_event WHERE event = 'changed' AND content_id IS NULL"), 1);
  // A row that does not exist is an error for the caller to roll back.
  auto none = reset_changed_file(db(), source_, 999, "x.jpg", 1, 1);
  ASSERT_FALSE(none);
  // The missing row is reported as a database error.
  EXPECT_EQ(none.error().kind, CatalogErrorKind::Db);
}

}  // namespace
}  // namespace morvane::catalog

// Retrying a folder's failed files on a real catalogue: which files are
// chosen, what is cleared, and a retry that fails and clears nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "support/folder_rows_fixture.h"
#include "morvane/catalog/sources/processing_reset.h"

using namespace morvane::catalog;
using morvane::catalog::testing::FolderRowsTest;
using morvane::catalog::testing::FileSpec;

namespace {

// Each file in this folder carries one failure mark, except the healthy one: a metadata error, a
// hash failure, a thumbnail failure, a scan skip, missing, or a fingerprint without value. The
// second folder holds a failed file at the same relative path, so the tests can show that retries
// are scoped by folder and not by path.
class FailedFileRetryTest : public FolderRowsTest {
 protected:
  void SetUp() override {
    FolderRowsTest::SetUp();
    folder = add_source("/photos", "photos");
    other = add_source("/other", "other");
    healthy = add_file(folder, {.rel_path = "ok.jpg"});
    link(healthy, add_content(1));
    meta_error = add_file(folder, {.rel_path = "meta.jpg", .metadata_state = "error"});
    // The error text is set so the test can show that a retry clears the message as well as the
    // state.
    exec(fmt::format("UPDATE media_metadata SET error = 'bad tag' WHERE id = "
                     "(SELECT metadata_id FROM files WHERE id = {})",
                     meta_error));
    hash_failed = add_file(folder, {.rel_path = "hash.jpg", .hash_failed = true});
    // Recorded hash size and time give the retry something to clear beside the flag.
    exec(fmt::format("UPDATE files SET hashed_size = 1, hashed_mtime_ms = 1 WHERE id = {}", hash_failed));
    thumb_failed = add_file(folder, {.rel_path = "thumb.jpg", .thumbnail_failure = "no decoder"});
    link(thumb_failed, add_content(2));
    // Failure size and time are set so that clearing them shows up as NULLs later.
    exec(fmt::format("UPDATE files SET thumbnail_failed_size = 100, thumbnail_failed_mtime_ms = 1000 WHERE id = {}",
                     thumb_failed));
    skipped = add_file(folder, {.rel_path = "skip.jpg"});
    exec(fmt::format("INSERT INTO scan_skipped (file_id, skipped_at, reason) VALUES ({}, 1, 'user')", skipped));
    missing = add_file(folder, {.rel_path = "gone.jpg", .missing_at = 7});
    fp_failed = add_file(folder, {.rel_path = "flat.jpg"});
    auto flat = add_content(3);
    link(fp_failed, flat);
    // The content gets one fingerprint with a value and one without. A retry deletes only the
    // valueless one, so the table goes from two rows to one.
    add_fingerprint(flat, "zernike", false);
    add_fingerprint(flat, "pdq", true);
    elsewhere = add_file(other, {.rel_path = "meta.jpg", .metadata_state = "error"});
  }

  // Row ids filled by SetUp; each test reads them only after it ran.
  std::int64_t folder = 0, other = 0, healthy = 0, meta_error = 0, hash_failed = 0, thumb_failed = 0, skipped = 0,
               missing = 0, fp_failed = 0, elsewhere = 0;
};

}  // namespace

TEST_F(FailedFileRetryTest, ClearsTheMarksOfEveryFailedFile) {
  // An empty uuid asks for every failed file of the folder. Here that is six: the metadata, hash,
  // thumbnail, skipped, missing and fingerprint files.
  auto chosen = retry_failed_files(db(), folder, "");
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  EXPECT_EQ(*chosen, 6);  // all but the healthy file

  // The scan skip is cleared by deleting its row, leaving the table empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_skipped"), 0);
  EXPECT_EQ(text(fmt::format("SELECT state FROM media_metadata WHERE id = (SELECT metadata_id FROM files "
                             "WHERE id = {})", meta_error)),
            "pending");
  EXPECT_EQ(count(fmt::format("SELECT error IS NULL FROM media_metadata WHERE id = (SELECT metadata_id FROM files "
                              "WHERE id = {})", meta_error)),
            1);
  EXPECT_EQ(count(fmt::format("SELECT hash_failed = 0 AND hashed_size IS NULL AND hashed_mtime_ms IS NULL "
                              "FROM files WHERE id = {}", hash_failed)),
            1);
  // A retried file whose hashing succeeded keeps its hash.
  EXPECT_EQ(count(fmt::format("SELECT hashed_size IS NOT NULL AND content_id IS NOT NULL FROM files WHERE id = {}",
                              thumb_failed)),
            1);
  EXPECT_EQ(count(fmt::format("SELECT thumbnail_failure IS NULL AND thumbnail_failed_size IS NULL AND "
                              "thumbnail_failed_mtime_ms IS NULL FROM files WHERE id = {}", thumb_failed)),
            1);
  // The valueless fingerprint row is deleted and the one with a value stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint WHERE value IS NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint"), 1);
  // Still missing: only the scan decides that a path is back.
  EXPECT_EQ(count(fmt::format("SELECT missing_at FROM files WHERE id = {}", missing)), 7);
  // Another folder's failures are not touched.
  EXPECT_EQ(text(fmt::format("SELECT state FROM media_metadata WHERE id = (SELECT metadata_id FROM files "
                             "WHERE id = {})", elsewhere)),
            "error");

  // A second retry starts afresh: only the still-missing file qualifies.
  auto again = retry_failed_files(db(), folder, "");
  // The missing file qualifies again because its missing_at is still set.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1);
  // The table holds only the latest choice, one row rather than the earlier six.
  EXPECT_EQ(count("SELECT COUNT(*) FROM retry_scan_ids"), 1);
}

// A non-empty uuid narrows the retry to that one file. An unknown uuid, a healthy file or another
// folder's file all succeed with zero chosen, not an error.
TEST_F(FailedFileRetryTest, OneFileByUuid) {
  struct Case {
    std::string what;
    // Read lazily in the loop, from the rows SetUp created.
    std::function<std::string()> uuid;
    std::int64_t chosen;
  };
  const std::vector<Case> cases = {
      {"a file whose only failure is a fingerprint without value",
       [&] { return *text(fmt::format("SELECT uuid FROM files WHERE id = {}", fp_failed)); }, 1},
      {"a healthy file", [&] { return *text(fmt::format("SELECT uuid FROM files WHERE id = {}", healthy)); }, 0},
      {"a failed file of another folder",
       [&] { return *text(fmt::format("SELECT uuid FROM files WHERE id = {}", elsewhere)); }, 0},
      {"a uuid no file has", [] { return std::string("00000000-0000-4000-8000-000000000000"); }, 0},
  };
  // The cases share one catalogue. Only the first chooses a file, so the later ones must leave
  // every mark as it was.
  for (const auto& c : cases) {
    auto chosen = retry_failed_files(db(), folder, c.uuid());
    ASSERT_TRUE(chosen) << c.what;
    EXPECT_EQ(*chosen, c.chosen) << c.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint WHERE value IS NULL"), 0);
  // Its metadata state was "ok" and stays so; the others keep their marks.
  EXPECT_EQ(text(fmt::format("SELECT state FROM media_metadata WHERE id = (SELECT metadata_id FROM files "
                             "WHERE id = {})", fp_failed)),
            "ok");
  // The scan skip and hash failure of the folder's other files survive the single-file retry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_skipped"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE hash_failed = 1"), 1);
}

TEST_F(FailedFileRetryTest, AFailureClearsNothing) {
  // Aborting any update of hash_failed makes the retry fail part-way through its clearing.
  exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF hash_failed ON files BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto chosen = retry_failed_files(db(), folder, "");
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().kind, CatalogErrorKind::Db);
  // The retry's own transaction is rolled back and none is left open.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM scan_skipped"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint WHERE value IS NULL"), 1);
  // Two error rows remain: the metadata failure here and the one in the other folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_metadata WHERE state = 'error'"), 2);
}

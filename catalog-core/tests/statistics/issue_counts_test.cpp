// Problem counts and pages on a real catalogue: which failures are current,
// how the kind and the source narrow counts and pages, and files that count
// without a readable record.
#include "morvane/catalog/statistics/issue_counts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/folder_rows_fixture.h"
#include "support/sqlite3_shell.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using testing::FileSpec;

// Two folders whose files show every kind of problem once or twice, plus
// failures recorded for an older version of a file, which are none.
class IssueCountsTest : public testing::FolderRowsTest {
 protected:
  // Folder a gets a file with a metadata error and a current thumbnail failure, two missing files
  // (one without a metadata row), a cloud-only file, a current hash failure and a stale one;
  // folder b gets a flat picture, a stale thumbnail failure, a current one, a metadata error with
  // its own text and one file with no problem.
  void SetUp() override {
    FolderRowsTest::SetUp();
    a_ = add_source("/a", "a");
    b_ = add_source("/b", "b");
    meta_and_thumb_ = add_file(a_, {.rel_path = "meta-thumb.jpg", .metadata_state = "error"});
    current_thumbnail_failure(meta_and_thumb_, "cannot decode");
    missing_ = add_file(a_, {.rel_path = "gone.jpg", .missing_at = 5});
    missing_without_metadata_ = add_file(a_, {.rel_path = "gone-bare.jpg", .missing_at = 5});
    // Clearing metadata_id leaves a missing file with no metadata row; it still counts toward the
    // totals but has no record to list.
    exec(fmt::format("UPDATE files SET metadata_id = NULL WHERE id = {}", missing_without_metadata_));
    cloud_ = add_file(a_, {.rel_path = "cloud.jpg", .availability = "cloud_only"});
    unreadable_ = add_file(a_, {.rel_path = "unreadable.jpg", .hash_failed = true});
    // hashed_size and hashed_mtime_ms equal to the present size and mtime make the hash failure
    // current; grown.jpg's hashed_size is one less, so its failure belongs to older bytes and
    // counts nowhere.
    exec(fmt::format("UPDATE files SET hashed_size = size, hashed_mtime_ms = mtime_ms WHERE id = {}", unreadable_));
    // A hash failure of an older version: the file has grown since.
    auto stale_hash = add_file(a_, {.rel_path = "grown.jpg", .hash_failed = true});
    exec(fmt::format("UPDATE files SET hashed_size = size - 1, hashed_mtime_ms = mtime_ms WHERE id = {}", stale_hash));

    flat_ = add_file(b_, {.rel_path = "flat.jpg"});
    auto flat_content = add_content(1);
    link(flat_, flat_content);
    // A fingerprint row without a value is what makes flat.jpg a fingerprint problem.
    add_fingerprint(flat_content, "pdq", /*with_value=*/false);
    // A thumbnail failure of an older version: the file changed since.
    auto stale_thumb = add_file(b_, {.rel_path = "changed.jpg"});
    // The failed mtime is one less than the file's, so this thumbnail failure belongs to an older
    // version and is not counted.
    exec(fmt::format("UPDATE files SET thumbnail_failure = 'old', thumbnail_failed_size = size, "
                     "thumbnail_failed_mtime_ms = mtime_ms - 1 WHERE id = {}",
                     stale_thumb));
    thumb_ = add_file(b_, {.rel_path = "thumb.jpg"});
    current_thumbnail_failure(thumb_, "no decoder");
    meta_ = add_file(b_, {.rel_path = "meta.jpg", .metadata_state = "error"});
    exec(fmt::format("UPDATE media_metadata SET error = 'bad tag' WHERE id = "
                     "(SELECT metadata_id FROM files WHERE id = {})",
                     meta_));
    add_file(b_, {.rel_path = "fine.jpg"});
  }

  // A thumbnail failure counts only when its recorded size and mtime equal the file's present
  // ones; this helper copies both from the row.
  void current_thumbnail_failure(std::int64_t file, const std::string& text) {
    exec(fmt::format("UPDATE files SET thumbnail_failure = '{}', thumbnail_failed_size = size, "
                     "thumbnail_failed_mtime_ms = mtime_ms WHERE id = {}",
                     text, file));
  }

  // A failing call is recorded with EXPECT and gives back an empty IssuePage, so the remaining
  // checks still run.
  IssuePage page(std::optional<std::string> kind, std::optional<std::int64_t> source, std::int64_t offset = 0,
                 std::int64_t limit = 100) {
    auto p = count_issues(db(), kind, source, offset, limit);
    EXPECT_TRUE(p) << p.error().to_string();
    return p.value_or(IssuePage{});
  }

  // Reduces a page to (file id, issue kind) pairs in page order, which is what the cases compare.
  static std::vector<std::pair<std::int64_t, std::string>> listed(const IssuePage& p) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const IssueRecord& item : p.items) out.emplace_back(item.file.id, item.issue);
    return out;
  }

  std::int64_t a_ = 0, b_ = 0;
  std::int64_t meta_and_thumb_ = 0, missing_ = 0, missing_without_metadata_ = 0, cloud_ = 0, unreadable_ = 0;
  std::int64_t flat_ = 0, thumb_ = 0, meta_ = 0;
};

TEST_F(IssueCountsTest, CountsTotalsAndPagesByKindAndSource) {
  struct Case {
    const char* name;
    std::optional<std::string> kind;
    bool only_a;
    IssueCounts counts;
    std::int64_t total;
    std::vector<std::pair<std::int64_t, std::string>> items;
  };
  // Counts stay the same whatever kind is asked for, except that the thumbnail figure is filled in
  // only when thumbnails are asked for. Items sort by kind text (cloud, fingerprint, metadata,
  // missing) and then by file id, and an unknown kind such as "Metadata" lists nothing.
  const std::vector<Case> cases = {
      {"every kind but thumbnails",
       std::nullopt,
       false,
       {2, 2, 1, 2, 0},
       7,
       // The missing file without a metadata row counts but has no record.
       {{cloud_, "cloud"},
        {unreadable_, "fingerprint"},
        {flat_, "fingerprint"},
        {meta_and_thumb_, "metadata"},
        {meta_, "metadata"},
        {missing_, "missing"}}},
      {"thumbnails asked for", "thumbnail", false, {2, 2, 1, 2, 2}, 2,
       {{meta_and_thumb_, "thumbnail"}, {thumb_, "thumbnail"}}},
      {"one kind", "metadata", false, {2, 2, 1, 2, 0}, 2, {{meta_and_thumb_, "metadata"}, {meta_, "metadata"}}},
      {"a kind that is none of the five", "Metadata", false, {2, 2, 1, 2, 0}, 0, {}},
      {"one source", std::nullopt, true, {1, 2, 1, 1, 0}, 5,
       {{cloud_, "cloud"}, {unreadable_, "fingerprint"}, {meta_and_thumb_, "metadata"}, {missing_, "missing"}}},
      {"one source, thumbnails", "thumbnail", true, {1, 2, 1, 1, 1}, 1, {{meta_and_thumb_, "thumbnail"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving folder a narrows the counts as well as the items: whole-catalogue {2, 2, 1, 2, 0}
    // becomes {1, 2, 1, 1, 0}, and total 7 becomes 5.
    const IssuePage p = page(c.kind, c.only_a ? std::optional<std::int64_t>(a_) : std::nullopt);
    EXPECT_EQ(p.counts, c.counts);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.offset, 0);
    EXPECT_EQ(listed(p), c.items);
  }
}

TEST_F(IssueCountsTest, CountsAgreeWithTheShell) {
  const fs::path database = dir() / "catalog.sqlite";
  // The LEFT JOIN keeps the file that has no metadata row, so the shell also counts 2 missing
  // files.
  auto shell_count = [&](const std::string& where) {
    return std::stoll(testing::sqlite3_output(
        database, "SELECT COUNT(*) FROM files f LEFT JOIN media_metadata m ON m.id = f.metadata_id WHERE " + where));
  };
  const IssuePage p = page("thumbnail", std::nullopt);
  EXPECT_EQ(p.counts.missing, shell_count("f.missing_at IS NOT NULL"));
  EXPECT_EQ(p.counts.cloud, shell_count("f.missing_at IS NULL AND f.availability = 'cloud_only'"));
  EXPECT_EQ(p.counts.metadata, shell_count("f.missing_at IS NULL AND m.state = 'error'"));
  EXPECT_EQ(p.counts.thumbnail, shell_count("f.missing_at IS NULL AND f.thumbnail_failure IS NOT NULL AND "
                                            "f.thumbnail_failed_size = f.size AND "
                                            "f.thumbnail_failed_mtime_ms = f.mtime_ms"));
}

// A thumbnail item's detail is the stored failure text; a metadata item shows the metadata row's
// error when it has one ("bad tag") and a fixed text otherwise.
TEST_F(IssueCountsTest, DetailsAndRecordsOfListedProblems) {
  const IssuePage all = page("thumbnail", std::nullopt);
  ASSERT_EQ(all.items.size(), 2u);
  EXPECT_EQ(all.items[0].detail, "cannot decode");
  EXPECT_EQ(all.items[0].file.rel_path, "meta-thumb.jpg");
  EXPECT_EQ(all.items[1].detail, "no decoder");

  const IssuePage rest = page(std::nullopt, std::nullopt);
  std::vector<std::optional<std::string>> details;
  for (const IssueRecord& item : rest.items) details.push_back(item.detail);
  const std::vector<std::optional<std::string>> want = {
      "Stored in the cloud only - not downloaded, so not read",
      "The complete file could not be read",
      "No usable fingerprint (flat picture or unreadable image data)",
      "exiftool could not read this file",
      "bad tag",
      "Not found on disk at the last scan",
  };
  EXPECT_EQ(details, want);
  // Each listed file equals what file_record_by_id builds for the same id.
  for (const IssueRecord& item : rest.items) {
    auto record = file_record_by_id(db(), item.file.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(item.file, *record);
  }
}

// Offsets count over all seven rows, including the one without a record: offset 5 limit 2 covers
// missing_ and the recordless file, and only missing_ is listed; offset 6 covers the recordless
// file alone, so nothing is listed.
TEST_F(IssueCountsTest, PagesFollowKindTextThenFileId) {
  struct Case {
    std::int64_t offset, limit;
    std::vector<std::pair<std::int64_t, std::string>> items;
  };
  const std::vector<Case> cases = {
      {0, 1, {{cloud_, "cloud"}}},
      {1, 2, {{unreadable_, "fingerprint"}, {flat_, "fingerprint"}}},
      // The sixth row is the missing file without a record: left out.
      {5, 2, {{missing_, "missing"}}},
      {6, 5, {}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} limit {}", c.offset, c.limit));
    const IssuePage p = page(std::nullopt, std::nullopt, c.offset, c.limit);
    EXPECT_EQ(p.offset, c.offset);
    // The total stays 7 for every window, including limit 0.
    EXPECT_EQ(p.total, 7);
    EXPECT_EQ(listed(p), c.items);
  }
}

// A file without a metadata row gives the same "no such file" error as an id that does not exist.
TEST_F(IssueCountsTest, FileRecordByIdNeedsAMetadataRow) {
  auto gone = file_record_by_id(db(), missing_without_metadata_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, CatalogErrorKind::Other);
  EXPECT_EQ(gone.error().to_string(), fmt::format("no such file: {}", missing_without_metadata_));
  auto absent = file_record_by_id(db(), 9999);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(), "no such file: 9999");
  auto found = file_record_by_id(db(), meta_);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->rel_path, "meta.jpg");
  EXPECT_EQ(found->source_id, b_);
}

// open_database gives a connection to a database with no catalogue tables, so the first query
// fails with kind Db and the SQLite message.
TEST_F(IssueCountsTest, FailingStatementIsADatabaseError) {
  // A database that is not a catalogue has none of the tables.
  auto bare = open_database(dir() / "bare.sqlite");
  ASSERT_TRUE(bare) << bare.error().to_string();
  auto p = count_issues(*bare, std::nullopt, std::nullopt, 0, 10);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, CatalogErrorKind::Db);
  EXPECT_TRUE(p.error().to_string().starts_with("database error: no such table: ")) << p.error().to_string();
}

}  // namespace
}  // namespace morvane::catalog

/*
 * Exercises the stages that close a folder scan: capture_name_stem, link_capture_variants linking
 * encodings of one capture, prune_location_history and record_folder_processed. It also checks
 * that they give up while waiting for the writer lock once cancelled. The fixture opens a fresh
 * catalogue with sources 1 and 2, and add_file builds each file's chain of content, asset,
 * representation, metadata and file rows. Every stage takes an optional writer lock, the cancel
 * flag, the database and, where it works per folder, a source id.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/db_test_support.h"
#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/processing/closing_stages.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/writer_lock.h"

using namespace morvane::catalog;

namespace {

class ClosingStagesTest : public morvane::catalog::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    auto db = open_catalog(dir() / "catalog.sqlite");
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.execute("INSERT INTO sources(id, path, label, added_at) VALUES (1, '/m', 'm', 0), (2, '/n', 'n', 0)"));
  }

  // A present, hashed file with its own content, asset and capture time.
  std::int64_t add_file(std::int64_t source, const std::string& rel, const std::string& ext, const std::string& kind,
                        std::optional<std::int64_t> taken_at, const std::string& taken_source = "DateTimeOriginal",
                        std::optional<std::int64_t> shared_content = std::nullopt) {
    auto stmt = [&](const std::string& sql) {
      auto s = db_.prepare(sql);
      EXPECT_TRUE(s) << s.error().to_string();
      return std::move(*s);
    };
    // With shared_content the file reuses that content and makes no new asset, so both files
    // belong to one asset; each file still gets its own metadata row.
    std::int64_t content = 0;
    if (shared_content) {
      content = *shared_content;
    } else {
      // randomblob gives every content row its own digest.
      auto c = stmt("INSERT INTO content(exact_digest, size_bytes, created_at) VALUES (randomblob(32), 1, 0)");
      EXPECT_TRUE(c.run());
      content = db_.last_insert_rowid();
      auto a = stmt("INSERT INTO media_asset(uuid, media_type, created_at, updated_at) VALUES (lower(hex(randomblob(16))), ?1, 0, 0)");
      a.bind(1, kind);
      EXPECT_TRUE(a.run());
      auto r = stmt("INSERT INTO media_representation(asset_id, content_id, created_at) VALUES (?1, ?2, 0)");
      r.bind(1, db_.last_insert_rowid()).bind(2, content);
      EXPECT_TRUE(r.run());
    }
    auto m = stmt("INSERT INTO media_metadata(state, taken_at, taken_source) VALUES ('ok', ?1, ?2)");
    m.bind(1, taken_at).bind(2, taken_source);
    EXPECT_TRUE(m.run());
    const auto metadata = db_.last_insert_rowid();
    auto f = stmt(
        "INSERT INTO files(source_id, rel_path, name, ext, kind, size, mtime_ms, scanned_at, metadata_id, content_id) "
        "VALUES (?1, ?2, ?2, ?3, ?4, 1, 0, 0, ?5, ?6)");
    f.bind(1, source).bind(2, rel).bind(3, ext).bind(4, kind).bind(5, metadata).bind(6, content);
    EXPECT_TRUE(f.run());
    return content;
  }

  // Returns the first column of the first row.
  std::int64_t scalar(const std::string& sql) {
    auto s = db_.prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->step().value_or(false));
    return s->column_int64(0);
  }

  Database db_;
  std::atomic<bool> cancel_{false};
};

}  // namespace

TEST(CaptureNameStem, CutsOnlyTheFilesOwnExtension) {
  struct Case {
    const char* rel;
    const char* ext;
    const char* stem;
  } cases[] = {
      {"a/IMG_1.JPG", "jpg", "a/IMG_1"}, {"IMG_1.heic", "heic", "IMG_1"}, {"IMG_1.jpeg", "jpg", "IMG_1.jpeg"},
      {"IMG_1", "", "IMG_1"},           {"jpg", "jpg", "jpg"},            {"x_jpg", "jpg", "x_jpg"},
  };
  // The extension is cut case-insensitively and only as a trailing "." + ext: "jpeg" survives when
  // ext is "jpg", and a name equal to ext or ending "_jpg" is kept.
  for (const auto& c : cases) EXPECT_EQ(capture_name_stem(c.rel, c.ext), c.stem) << c.rel;
}

TEST_F(ClosingStagesTest, LinksEncodingsOfOneCaptureOnceAndKeepsTheUsersChoice) {
  add_file(1, "IMG_0001.HEIC", "heic", "photo", 1000);
  add_file(1, "IMG_0001.JPG", "jpg", "photo", 1000);
  add_file(1, "a/IMG_2.jpg", "jpg", "photo", 5);       // other folder part
  add_file(1, "b/IMG_2.jpg", "jpg", "photo", 5);
  add_file(1, "IMG_3.jpg", "jpg", "photo", 7);         // letter case of the stem differs
  add_file(1, "img_3.heic", "heic", "photo", 7);
  add_file(1, "CLIP.jpg", "jpg", "photo", 9);          // different kinds
  add_file(1, "CLIP.mov", "mov", "video", 9);
  add_file(1, "T.jpg", "jpg", "photo", 11, "file_mtime");  // both times from the file system
  add_file(1, "T.heic", "heic", "photo", 11, "file_mtime");
  const auto shared = add_file(1, "S.jpg", "jpg", "photo", 13);  // two copies of the same bytes
  add_file(1, "S.JPG2", "jpg2", "photo", 13, "DateTimeOriginal", shared);
  add_file(1, "N.jpg", "jpg", "photo", std::nullopt);
  add_file(1, "N.heic", "heic", "photo", std::nullopt);
  add_file(2, "IMG_0001.PNG", "png", "photo", 1000);  // another folder

  // Only IMG_0001.HEIC with IMG_0001.JPG qualifies, having the same folder, stem, kind and time on
  // two assets. The other pairs differ in folder part, stem case or kind, take both times from
  // file_mtime, share one asset, lack a time, or lie in source 2.
  auto linked = link_capture_variants(nullptr, cancel_, db_, 1);
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_EQ(*linked, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_relation WHERE asset_a < asset_b AND kind = 'alternate_encoding' AND "
                   "state = 'candidate' AND confidence = 0.8 AND source = 'auto'"),
            1);

  // Once the user rejects the link, rerunning adds nothing and leaves the rejected row as it is;
  // source 2 has a single file.
  ASSERT_TRUE(db_.execute("UPDATE asset_relation SET state = 'rejected'"));
  EXPECT_EQ(link_capture_variants(nullptr, cancel_, db_, 1).value(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM asset_relation WHERE state = 'rejected'"), 1);
  EXPECT_EQ(link_capture_variants(nullptr, cancel_, db_, 2).value(), 0);
}

TEST_F(ClosingStagesTest, PrunesHistoryOlderThanAYearAndStampsTheFolder) {
  const auto now = unix_time_secs();
  auto ins = db_.prepare("INSERT INTO location_event(source_id, rel_path, event, at) VALUES (1, 'x', 'moved', ?1)");
  ASSERT_TRUE(ins);
  // One event just inside the year, one just outside, one now: only the outside one is pruned.
  for (std::int64_t at : {now - kLocationHistorySecs + 60, now - kLocationHistorySecs - 60, now}) {
    ins->reset();
    ins->bind(1, at);
    ASSERT_TRUE(ins->run());
  }
  EXPECT_EQ(prune_location_history(nullptr, cancel_, db_).value(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM location_event"), 2);

  // The return counts stamped folders, so an unknown id gives 0.
  EXPECT_EQ(record_folder_processed(nullptr, cancel_, db_, 1).value(), 1);
  EXPECT_GE(scalar("SELECT processed_at FROM sources WHERE id = 1"), now);
  EXPECT_EQ(record_folder_processed(nullptr, cancel_, db_, 99).value(), 0);
}

TEST_F(ClosingStagesTest, ACancelledScanStopsWaitingForTheWriterAndWritesNothing) {
  auto lock = open_writer_lock(writer_lock_path(dir() / "catalog.sqlite"));
  ASSERT_TRUE(lock);
  auto held = lock_writer(*lock);  // another writer holds the catalogue
  ASSERT_TRUE(held);
  // The test holds the lock, so record_folder_processed can only wait; the cancel arrives after 60
  // ms.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    cancel_.store(true);
  });
  auto stamped = record_folder_processed(*lock, cancel_, db_, 1);
  canceller.join();
  ASSERT_FALSE(stamped);
  EXPECT_EQ(stamped.error().to_string(), "scan cancelled");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sources WHERE processed_at IS NOT NULL"), 0);
  // With the flag already set, pruning fails the same way.
  EXPECT_EQ(prune_location_history(*lock, cancel_, db_).error().to_string(), "scan cancelled");
}

// File rows, content links, metadata merging and location history, on a
// real catalogue file.
#include <gtest/gtest.h>

#include "file_records/record_rows_fixture.h"
#include "morvane/base/text/utf8.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/catalog/file_records/file_rows.h"

namespace morvane::catalog {
namespace {

class FileRowsTest : public testing::RecordRowsTest {
 protected:
  FileObservation observe(const std::string& rel_path, std::int64_t size = 100, std::int64_t mtime = 5000,
                          bool video = false) {
    FileObservation f;
    f.rel_path = rel_path;
    // rfind returns npos when there is no '/', and npos + 1 wraps to 0, so "clip.mp4" names itself
    // while "2021/a.jpg" gives "a.jpg".
    f.name = rel_path.substr(rel_path.rfind('/') + 1);
    f.ext = video ? "mp4" : "jpg";
    f.is_video = video;
    f.size = size;
    f.mtime_ms = mtime;
    // Capture time comes from the file mtime, which is why new rows show taken_source
    // "file_mtime".
    f.metadata = apply_file_mtime_capture_time({}, mtime);
    f.scanned_at = 1000;
    return f;
  }

  std::int64_t upsert(const FileObservation& f) {
    auto id = upsert_file(db_, source_, f);
    EXPECT_TRUE(id.has_value()) << id.error().to_string();
    // Records a test failure and returns 0 if the upsert fails.
    return id.value_or(0);
  }

  // The size and mtime default to observe()'s values, so the link is accepted. 2000 is the
  // verification time.
  std::int64_t link(std::int64_t file, std::uint8_t fill, std::int64_t size = 100, std::int64_t mtime = 5000) {
    auto content = ensure_content(db_, digest(fill), size);
    EXPECT_TRUE(content.has_value());
    EXPECT_TRUE(link_file_content(db_, file, *content, size, mtime, 2000).has_value());
    return *content;
  }

  // value() returns the text "NULL" for an SQL null, which the comparisons below rely on.
  std::string file_col(std::int64_t id, const std::string& col) {
    return value("SELECT " + col + " FROM files WHERE id = " + std::to_string(id));
  }
  std::string meta_col(std::int64_t file, const std::string& col) {
    return value("SELECT m." + col + " FROM files f JOIN media_metadata m ON m.id = f.metadata_id WHERE f.id = " +
                 std::to_string(file));
  }
  std::int64_t events() { return count("FROM location_event"); }
};

TEST_F(FileRowsTest, NewPathGetsRowIdentityAndOwnMetadata) {
  FileObservation f = observe("2021/a.jpg");
  f.metadata.make = "Morvane";
  const std::int64_t id = upsert(f);
  const std::string uuid = file_col(id, "uuid");
  EXPECT_TRUE(base::is_uuid_text(uuid));
  // The uuid must be valid and already lowercase.
  EXPECT_EQ(uuid, base::ascii_lower(uuid));
  EXPECT_EQ(file_col(id, "kind"), "photo");
  EXPECT_EQ(file_col(id, "missing_at"), "NULL");
  EXPECT_EQ(file_col(id, "content_id"), "NULL");
  EXPECT_EQ(meta_col(id, "make"), "Morvane");
  EXPECT_EQ(meta_col(id, "state"), "pending");
  EXPECT_EQ(meta_col(id, "taken_source"), "file_mtime");
  // A first insert records no location event.
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(file_col(upsert(observe("clip.mp4", 1, 1, true)), "kind"), "video");
}

TEST_F(FileRowsTest, UnchangedFileKeepsIdentityAndLink) {
  const std::int64_t id = upsert(observe("a.jpg"));
  const std::string uuid = file_col(id, "uuid");
  const std::string metadata_id = file_col(id, "metadata_id");

  FileObservation again = observe("a.jpg");
  again.name = "A.jpg";
  again.metadata.model = "Cam";
  again.scanned_at = 1500;
  // The same size and mtime count as unchanged bytes: the id, uuid and metadata row stay, while
  // name and scanned_at take the new values.
  EXPECT_EQ(upsert(again), id);
  EXPECT_EQ(file_col(id, "uuid"), uuid);
  EXPECT_EQ(file_col(id, "metadata_id"), metadata_id);
  EXPECT_EQ(file_col(id, "name"), "A.jpg");
  EXPECT_EQ(file_col(id, "scanned_at"), "1500");
  EXPECT_EQ(meta_col(id, "model"), "Cam") << "the file's own metadata row is written in place";
  EXPECT_EQ(events(), 0);
}

// Mended behaviour (replaces the rule that overwrote the row in place even
// when shared): once the metadata row belongs to a content, an observation
// of one file with unchanged bytes leaves it alone, so a file that only
// turned cloud-only cannot wipe the extracted metadata of every copy.
TEST_F(FileRowsTest, UnchangedFileNeverOverwritesSharedMetadata) {
  const std::int64_t a = upsert(observe("a.jpg"));
  const std::int64_t b = upsert(observe("b.jpg"));
  exec("UPDATE media_metadata SET state = 'ok', make = 'Morvane'");
  // Linking both files to digest 7 makes them share one metadata row, as the assertion checks. The
  // cloud-only observation then updates only a's file row.
  const std::int64_t content = link(a, 7);
  link(b, 7);
  ASSERT_EQ(file_col(a, "metadata_id"), file_col(b, "metadata_id"));

  FileObservation cloud = observe("a.jpg");
  cloud.availability = "cloud_only";
  cloud.metadata_state = "skipped";
  EXPECT_EQ(upsert(cloud), a);
  EXPECT_EQ(file_col(a, "availability"), "cloud_only");
  EXPECT_EQ(file_col(a, "content_id"), std::to_string(content));
  EXPECT_EQ(meta_col(a, "state"), "ok");
  EXPECT_EQ(meta_col(b, "make"), "Morvane");
}

TEST_F(FileRowsTest, ChangedBytesUnlinkAndRecordTheChange) {
  const std::int64_t linked = upsert(observe("a.jpg"));
  const std::int64_t content = link(linked, 1);
  const std::int64_t bare = upsert(observe("b.jpg"));
  exec("UPDATE files SET hash_failed = 1 WHERE id = " + std::to_string(bare));

  // The new size and mtime differ from the stored ones. This clears the content link and the
  // hashed size and mtime, and resets hash_failed.
  upsert(observe("a.jpg", 200, 6000));
  upsert(observe("b.jpg", 200, 6000));
  for (std::int64_t id : {linked, bare}) {
    EXPECT_EQ(file_col(id, "COALESCE(content_id, hashed_size, hashed_mtime_ms)"), "NULL");
    EXPECT_EQ(file_col(id, "hash_failed"), "0");
  }
  ASSERT_EQ(events(), 1) << "only the file that had a content records a change";
  // The event holds the old content id, the new size and mtime, and scanned_at 1000 as its time.
  EXPECT_EQ(value("SELECT event || ' ' || rel_path || ' ' || content_id || ' ' || size || ' ' || mtime_ms || ' ' || at "
                  "FROM location_event"),
            "changed a.jpg " + std::to_string(content) + " 200 6000 1000");
}

TEST_F(FileRowsTest, ChangedFileLeavesTheContentsMetadataRow) {
  const std::int64_t a = upsert(observe("a.jpg"));
  const std::int64_t b = upsert(observe("b.jpg"));
  exec("UPDATE media_metadata SET state = 'ok', make = 'Shared'");
  link(a, 3);
  link(b, 3);
  const std::string shared = file_col(a, "metadata_id");

  FileObservation changed = observe("a.jpg", 300, 9000);
  changed.metadata.make = "Mine";
  upsert(changed);
  // a moves to a new metadata row holding its observed values, and b keeps the shared one.
  EXPECT_NE(file_col(a, "metadata_id"), shared);
  EXPECT_EQ(meta_col(a, "make"), "Mine");
  EXPECT_EQ(file_col(b, "metadata_id"), shared);
  EXPECT_EQ(meta_col(b, "make"), "Shared");
}

TEST_F(FileRowsTest, MissingFileComesBack) {
  const std::int64_t id = upsert(observe("a.jpg"));
  const std::int64_t content = link(id, 9);
  ASSERT_TRUE(set_file_missing(db_, id, 1100, 1100).has_value());
  upsert(observe("a.jpg", 555, 777));
  EXPECT_EQ(file_col(id, "missing_at"), "NULL");
  EXPECT_EQ(value("SELECT event || ' ' || content_id FROM location_event ORDER BY id DESC LIMIT 1"),
            "restored " + std::to_string(content))
      << "the content it had before this call, though the change just unlinked it";
}

TEST_F(FileRowsTest, RowWithoutMetadataRowFails) {
  const std::int64_t id = upsert(observe("a.jpg"));
  exec("UPDATE files SET metadata_id = NULL WHERE id = " + std::to_string(id));
  const auto r = upsert_file(db_, source_, observe("a.jpg", 1, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CatalogErrorKind::Db);
  // The size still being 100 shows that the failed upsert left the file row unchanged.
  EXPECT_EQ(file_col(id, "size"), "100");
}

TEST_F(FileRowsTest, ContentRowsAreFoundAgain) {
  auto first = ensure_content(db_, digest(1), 10);
  ASSERT_TRUE(first.has_value());
  exec("UPDATE content SET created_at = 1");
  // The same digest and size give back the existing row without touching created_at. A different
  // size gives a new row.
  EXPECT_EQ(ensure_content(db_, digest(1), 10).value(), *first);
  EXPECT_EQ(value("SELECT created_at FROM content WHERE id = " + std::to_string(*first)), "1");
  auto other_size = ensure_content(db_, digest(1), 11);
  ASSERT_TRUE(other_size.has_value());
  EXPECT_NE(*other_size, *first);
  // This row matches digest and size but has owner_id 5. ensure_content still returns a row whose
  // owner is 0, so rows of other owners are not reused.
  exec("INSERT INTO content (owner_id, exact_digest, size_bytes, created_at) VALUES (5, zeroblob(32), 12, 0)");
  auto own = ensure_content(db_, Blob(32, 0), 12);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(value("SELECT owner_id FROM content WHERE id = " + std::to_string(*own)), "0");
}

TEST_F(FileRowsTest, StaleHashLinksNothing) {
  const std::int64_t id = upsert(observe("a.jpg"));
  auto content = ensure_content(db_, digest(2), 100);
  // The mtime 4999 differs from the file's 5000, so nothing is linked, no asset is made and the
  // metadata row gets no content.
  ASSERT_TRUE(link_file_content(db_, id, *content, 100, 4999, 2000).has_value());
  EXPECT_EQ(file_col(id, "content_id"), "NULL");
  EXPECT_EQ(count("FROM media_asset"), 0);
  EXPECT_EQ(value("SELECT content_id FROM media_metadata"), "NULL");
}

TEST_F(FileRowsTest, IdenticalBytesShareTheHigherRankedMetadataRow) {
  struct Case {
    const char* first_state;
    const char* second_state;
    bool second_wins;
  };
  // These rows fix the ranking used when two files with the same bytes meet. ok beats pending,
  // skipped beats pending and pending beats error, and on a tie the first-linked row stays. Each
  // case uses its own fill and folder prefix, so earlier cases do not collide.
  const std::vector<Case> cases = {{"ok", "pending", false},   {"ok", "ok", false},     {"skipped", "pending", false},
                                   {"pending", "ok", true},    {"error", "pending", true}, {"pending", "skipped", true},
                                   {"error", "error", false}};
  std::uint8_t fill = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first_state) + " then " + c.second_state);
    const std::string prefix = std::to_string(fill) + "/";
    const std::int64_t a = upsert(observe(prefix + "a.jpg"));
    const std::int64_t b = upsert(observe(prefix + "b.jpg"));
    const std::int64_t a_meta = std::stoll(file_col(a, "metadata_id"));
    const std::int64_t b_meta = std::stoll(file_col(b, "metadata_id"));
    exec(std::string("UPDATE media_metadata SET state = '") + c.first_state + "' WHERE id = " + std::to_string(a_meta));
    exec(std::string("UPDATE media_metadata SET state = '") + c.second_state + "' WHERE id = " +
         std::to_string(b_meta));
    const std::int64_t content = link(a, fill);
    link(b, fill);
    const std::int64_t winner = c.second_wins ? b_meta : a_meta;
    const std::int64_t loser = c.second_wins ? a_meta : b_meta;
    EXPECT_EQ(file_col(a, "metadata_id"), std::to_string(winner));
    EXPECT_EQ(file_col(b, "metadata_id"), std::to_string(winner));
    EXPECT_EQ(value("SELECT content_id FROM media_metadata WHERE id = " + std::to_string(winner)),
              std::to_string(content));
    // The losing metadata row is deleted once no file uses it.
    EXPECT_EQ(count("FROM media_metadata WHERE id = " + std::to_string(loser)), 0);
    EXPECT_EQ(count("FROM media_representation WHERE content_id = " + std::to_string(content)), 1)
        << "the second link creates no second asset";
    ++fill;
  }
}

TEST_F(FileRowsTest, LosingRowStaysWhileAnotherFileUsesIt) {
  const std::int64_t a = upsert(observe("a.jpg"));
  const std::int64_t b = upsert(observe("b.jpg"));
  link(a, 1);
  // b's row is also the row of another content (shared with c).
  const std::int64_t c = upsert(observe("c.jpg"));
  // c is pointed at b's metadata row, so the row still has a user after b is relinked.
  exec("UPDATE files SET metadata_id = " + file_col(b, "metadata_id") + " WHERE id = " + std::to_string(c));
  const std::string b_meta = file_col(b, "metadata_id");
  link(b, 1);
  EXPECT_EQ(count("FROM media_metadata WHERE id = " + b_meta), 1);
  EXPECT_EQ(file_col(c, "metadata_id"), b_meta);
}

TEST_F(FileRowsTest, FirstLinkGivesTheContentItsAsset) {
  const std::int64_t video = upsert(observe("clip.mp4", 100, 5000, true));
  const std::int64_t content = link(video, 4);
  // The asset's media type follows the file's video flag, both origins are "auto" and the
  // representation's role is "original".
  EXPECT_EQ(value("SELECT a.media_type || ' ' || a.origin || ' ' || r.role || ' ' || r.origin FROM media_asset a "
                  "JOIN media_representation r ON r.asset_id = a.id WHERE r.content_id = " +
                  std::to_string(content)),
            "video auto original auto");
  EXPECT_TRUE(base::is_uuid_text(value("SELECT uuid FROM media_asset")));
}

TEST_F(FileRowsTest, DigestOnlyWhileTheHashMatches) {
  const std::int64_t id = upsert(observe("a.jpg"));
  EXPECT_EQ(current_file_digest(db_, id).value(), std::nullopt);
  link(id, 0xab);
  EXPECT_EQ(current_file_digest(db_, id).value(), digest(0xab));
  // Once the stored mtime no longer matches the hashed one, the digest is not reported.
  exec("UPDATE files SET mtime_ms = 1 WHERE id = " + std::to_string(id));
  EXPECT_EQ(current_file_digest(db_, id).value(), std::nullopt);
  // An unknown file id gives no digest rather than an error.
  EXPECT_EQ(current_file_digest(db_, 99999).value(), std::nullopt);
}

TEST_F(FileRowsTest, MissingAndRestoredEvents) {
  const std::int64_t id = upsert(observe("a.jpg"));
  ASSERT_TRUE(set_file_missing(db_, id, 1100, 1101).has_value());
  EXPECT_EQ(file_col(id, "missing_at"), "1100");
  // A second missing call updates missing_at but records no second event.
  ASSERT_TRUE(set_file_missing(db_, id, 1200, 1201).has_value());
  EXPECT_EQ(file_col(id, "missing_at"), "1200");
  ASSERT_TRUE(set_file_missing(db_, id, std::nullopt, 1300).has_value());
  EXPECT_EQ(file_col(id, "missing_at"), "NULL");
  ASSERT_TRUE(set_file_missing(db_, id, std::nullopt, 1400).has_value());
  // Events take their time from the last argument. They carry no content because the file was
  // never linked, and the second clearing records nothing.
  EXPECT_EQ(value("SELECT group_concat(event || '@' || at || ':' || COALESCE(content_id, 'none'), ',') "
                  "FROM location_event"),
            "missing@1101:none,restored@1300:none");
  // An unknown id is not an error.
  EXPECT_TRUE(set_file_missing(db_, 99999, 1, 1).has_value());
}

TEST_F(FileRowsTest, SetFilesMissingIsAllOrNothing) {
  const std::int64_t a = upsert(observe("a.jpg"));
  const std::int64_t b = upsert(observe("b.jpg"));
  // An empty list succeeds and leaves no transaction open.
  ASSERT_TRUE(set_files_missing(db_, {}, 5).has_value());
  EXPECT_FALSE(db_.in_transaction());

  exec("CREATE TEMP TRIGGER refuse_b BEFORE UPDATE OF missing_at ON files WHEN NEW.id = " + std::to_string(b) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts b's update, so a's update is rolled back too, no events remain and the
  // transaction is closed afterwards.
  const auto failed = set_files_missing(db_, {a, b}, 5);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CatalogErrorKind::Db);
  EXPECT_EQ(file_col(a, "missing_at"), "NULL");
  EXPECT_EQ(events(), 0);
  EXPECT_FALSE(db_.in_transaction());

  exec("DROP TRIGGER refuse_b");
  ASSERT_TRUE(set_files_missing(db_, {a, b}, 6).has_value());
  EXPECT_EQ(count("FROM files WHERE missing_at = 6"), 2);
  EXPECT_EQ(count("FROM location_event WHERE event = 'missing'"), 2);
}

}  // namespace
}  // namespace morvane::catalog

// The shared file record: path composition, strict column reading, the
// verifiable-file list and the lookup by folder and uuid.
#include <gtest/gtest.h>

#include "file_records/record_rows_fixture.h"
#include "morvane/catalog/file_records/file_record.h"
#include "morvane/catalog/file_records/file_rows.h"

namespace morvane::catalog {
namespace {

TEST(FileRecordPath, RootsAndRelativePaths) {
  struct Case {
    const char* root;
    const char* rel;
    const char* full;
  };
  // The expected strings pin the joining rules. Leading separators of rel are dropped, a root that
  // already ends in a separator gets no second one, and drive-letter or UNC roots turn rel's '/'
  // into '\'. C:/photos/ still gets backslashes after its own '/', while the agent root keeps its
  // trailing '\' and adds '/'. An empty rel, or one made only of separators, yields the root.
  const std::vector<Case> cases = {
      {"D:\\Photos\\", "2021/a.jpg", "D:\\Photos\\2021\\a.jpg"},
      {"D:\\", "/x/y.png", "D:\\x\\y.png"},
      {"\\\\server\\share", "\\a.jpg", "\\\\server\\share\\a.jpg"},
      {"/mnt/photos/", "2021/a.jpg", "/mnt/photos/2021/a.jpg"},
      {"/", "2021/a.jpg", "/2021/a.jpg"},
      {"/mnt/photos", "//a.jpg", "/mnt/photos/a.jpg"},
      {"agent://abc/D:\\x\\", "a/b.jpg", "agent://abc/D:\\x\\/a/b.jpg"},
      {"agent://abc//", "/a.jpg", "agent://abc/a.jpg"},
      {"C:/photos/", "a/b.jpg", "C:/photos/\\a\\b.jpg"},
      {"/mnt/photos/", "", "/mnt/photos/"},
      {"D:\\Photos\\", "/\\/", "D:\\Photos\\"},
      {"/mnt/photos/", "//", "/mnt/photos/"},
      // On Linux "\" is a name character: \x.jpg is not x.jpg.
      {"/mnt/photos", "\\x.jpg", "/mnt/photos/\\x.jpg"},
      {"/mnt/photos", "a\\b.jpg", "/mnt/photos/a\\b.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_full_path(c.root, c.rel), c.full) << c.root << " + " << c.rel;
  }
}

class FileRecordTest : public testing::RecordRowsTest {
 protected:
  // A source of 0 means the fixture's source_. All files share size 10 and mtime 2000, so a link
  // with those values matches the stored file.
  std::int64_t add(const std::string& rel, std::int64_t source = 0) {
    FileObservation f;
    f.rel_path = rel;
    f.name = rel;
    f.ext = "jpg";
    f.size = 10;
    f.mtime_ms = 2000;
    f.metadata.make = "Morvane";
    f.metadata.quality = 88.5;
    f.scanned_at = 42;
    auto id = upsert_file(db_, source ? source : source_, f);
    EXPECT_TRUE(id.has_value());
    return *id;
  }
  std::string uuid_of(std::int64_t id) { return value("SELECT uuid FROM files WHERE id = " + std::to_string(id)); }
  // Reads every row of kFileRecordSelect in id order. The first step or read error is returned in
  // place of the list, so one bad row fails the whole result.
  CatalogResult<std::vector<FileRecord>> all() {
    auto stmt = db_.prepare(std::string(kFileRecordSelect) + " ORDER BY f.id");
    EXPECT_TRUE(stmt.has_value());
    std::vector<FileRecord> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return out;
      auto r = read_file_record(*stmt);
      if (!r) return std::unexpected(r.error());
      out.push_back(*r);
    }
  }
};

TEST_F(FileRecordTest, ReadsEveryFieldOfARow) {
  const std::int64_t id = add("2021/a.jpg");
  auto content = ensure_content(db_, digest(0xab), 10);
  // The size 10 and mtime 2000 match the file, so the link takes; 77 becomes hash_verified_at.
  ASSERT_TRUE(link_file_content(db_, id, *content, 10, 2000, 77).has_value());

  auto record = get_file_record(db_, source_, uuid_of(id));
  ASSERT_TRUE(record.has_value()) << record.error().to_string();
  ASSERT_TRUE(record->has_value());
  const FileRecord& r = **record;
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.source_id, source_);
  EXPECT_EQ(r.full_path, "/photos/2021/a.jpg");
  EXPECT_EQ(r.kind, "photo");
  EXPECT_EQ(r.availability, "local");
  EXPECT_EQ(r.metadata.make, "Morvane");
  EXPECT_EQ(r.metadata.quality, 88.5);
  EXPECT_EQ(r.meta_state, "pending");
  EXPECT_EQ(r.scanned_at, 42);
  EXPECT_EQ(r.missing_at, std::nullopt);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  // The hash is the 32-byte digest in lowercase hex: digest(0xab) gives "ab" repeated 32 times.
  EXPECT_EQ(r.content_hash, hex);
  EXPECT_EQ(r.hash_verified_at, 77);
  EXPECT_EQ(r.vault, std::nullopt);
}

TEST_F(FileRecordTest, StrictColumnTypes) {
  const std::int64_t id = add("a.jpg");
  const std::string meta = value("SELECT metadata_id FROM files WHERE id = " + std::to_string(id));
  // An integer stored in the quality column is accepted and read as 90.0.
  exec("UPDATE media_metadata SET quality = 90 WHERE id = " + meta);
  auto ok = all();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at(0).metadata.quality, 90.0);
  EXPECT_EQ(ok->at(0).content_hash, std::nullopt);

  exec("UPDATE files SET uuid = NULL WHERE id = " + std::to_string(id));
  // A NULL uuid column reads as an empty string rather than failing.
  EXPECT_EQ(all()->at(0).uuid, "");

  // Each breakage puts a value of the wrong storage class in a column: a real in an integer
  // column, text cast from raw bytes, or a blob in a text column. Each one must make the read fail
  // with a Db error. The savepoint undoes each breakage, so the next one starts from the good row.
  for (const std::string& breakage : {"UPDATE media_metadata SET iso = 200.5 WHERE id = " + meta,
                                      "UPDATE media_metadata SET make = CAST(x'ff41' AS TEXT) WHERE id = " + meta,
                                      "UPDATE files SET availability = x'41' WHERE id = " + std::to_string(id)}) {
    SCOPED_TRACE(breakage);
    exec("SAVEPOINT s");
    exec(breakage);
    const auto failed = all();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, CatalogErrorKind::Db);
    exec("ROLLBACK TO s");
    exec("RELEASE s");
  }
}

TEST_F(FileRecordTest, RowsWithoutMetadataOrFolderAreNeverFound) {
  const std::int64_t id = add("a.jpg");
  const std::string uuid = uuid_of(id);
  // Without a metadata row the file is excluded both from the lookup and from the full select.
  exec("UPDATE files SET metadata_id = NULL WHERE id = " + std::to_string(id));
  EXPECT_EQ(get_file_record(db_, source_, uuid).value(), std::nullopt);
  EXPECT_TRUE(all()->empty());
}

TEST_F(FileRecordTest, LookupByFolderAndUuid) {
  const std::int64_t other_source = add_source("/other");
  const std::int64_t here = add("a.jpg");
  const std::int64_t there = add("b.jpg", other_source);
  // A lookup is scoped to the given source: a uuid from another source, or an empty uuid, finds
  // nothing.
  EXPECT_EQ(get_file_record(db_, source_, uuid_of(there)).value(), std::nullopt);
  EXPECT_EQ(get_file_record(db_, source_, "").value(), std::nullopt);
  ASSERT_TRUE(set_file_missing(db_, here, 50, 50).has_value());
  const auto missing = get_file_record(db_, source_, uuid_of(here)).value();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->missing_at, 50) << "missing files are found like any other";

  // The folder's root: access_root, else remote_path, else path.
  exec("UPDATE sources SET remote_path = 'agent://x/root' WHERE id = " + std::to_string(other_source));
  // Only remote_path is set, so it becomes the root; access_root then overrides it.
  EXPECT_EQ(get_file_record(db_, other_source, uuid_of(there)).value()->full_path, "agent://x/root/b.jpg");
  exec("UPDATE sources SET access_root = '/mnt/access' WHERE id = " + std::to_string(other_source));
  EXPECT_EQ(get_file_record(db_, other_source, uuid_of(there)).value()->full_path, "/mnt/access/b.jpg");
}

TEST_F(FileRecordTest, VerifiableFilesArePresentLocalAndInPlace) {
  const std::int64_t other_source = add_source("/other");
  const std::int64_t keep1 = add("1.jpg");
  const std::int64_t missing = add("2.jpg");
  const std::int64_t displaced = add("3.jpg");
  const std::int64_t cloud = add("4.jpg");
  const std::int64_t keep2 = add("5.jpg");
  const std::int64_t elsewhere = add("6.jpg", other_source);
  ASSERT_TRUE(set_file_missing(db_, missing, 1, 1).has_value());
  exec("UPDATE files SET displaced_path = '/x' WHERE id = " + std::to_string(displaced));
  exec("UPDATE files SET availability = 'cloud_only' WHERE id = " + std::to_string(cloud));

  // Missing, displaced and cloud_only files are left out, and the rest come back in id order.
  // Passing std::nullopt below lists every source, with the other source's file last.
  auto listed = list_verifiable_files(db_, source_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).id, keep1);
  EXPECT_EQ(listed->at(1).id, keep2);

  auto every = list_verifiable_files(db_, std::nullopt);
  ASSERT_TRUE(every.has_value());
  ASSERT_EQ(every->size(), 3u);
  EXPECT_EQ(every->at(2).id, elsewhere);

  const std::string meta = value("SELECT metadata_id FROM files WHERE id = " + std::to_string(keep2));
  // A text value in the width column breaks reading for this row, and the whole list call then
  // fails.
  exec("UPDATE media_metadata SET width = 'wide' WHERE id = " + meta);
  EXPECT_FALSE(list_verifiable_files(db_, source_).has_value()) << "one bad row fails the whole list";
}

}  // namespace
}  // namespace morvane::catalog

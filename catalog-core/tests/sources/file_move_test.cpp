// Moves of files between folders, with their thumbnails, on a real catalogue
// and a real thumbnail store. The moves run inside the caller's transaction,
// as the scan engine runs them, and a failure part-way is undone by that
// transaction's rollback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "support/folder_rows_fixture.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/sources/folder_moves.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

using namespace morvane::catalog;
using morvane::catalog::testing::FolderRowsTest;

namespace {

const std::vector<std::uint8_t> kDigest(32, 0xAB);

class FileMoveTest : public FolderRowsTest {
 protected:
  void SetUp() override {
    FolderRowsTest::SetUp();
    thumbs = dir() / "data" / "thumbnails";
    from = add_source("/from", "from");
    to = add_source("/to", "to");
    old_id = observe(from, "2020/a.jpg", "ok");
    auto content = ensure_content(db(), kDigest, 1234);
    ASSERT_TRUE(content);
    content_id = *content;
    ASSERT_TRUE(link_file_content(db(), old_id, content_id, 1234, 5000, 10));
    old_uuid = *text(fmt::format("SELECT uuid FROM files WHERE id = {}", old_id));
    old_metadata = count(fmt::format("SELECT metadata_id FROM files WHERE id = {}", old_id));
    // Earlier history of the old place.
    ASSERT_TRUE(record_location_event(db(), from, "2020/a.jpg", "restored", content_id, std::nullopt, std::nullopt, 9));
  }

  std::int64_t observe(std::int64_t folder, const std::string& rel, const std::string& state) {
    FileObservation o;
    o.rel_path = rel;
    o.name = rel.substr(rel.rfind('/') + 1);
    o.ext = "jpg";
    o.size = 1234;
    o.mtime_ms = 5000;
    o.metadata_state = state;
    o.scanned_at = 1;
    auto id = upsert_file(db(), folder, o);
    EXPECT_TRUE(id) << id.error().to_string();
    return *id;
  }

  // The thumbnail (WebP, recorded), its poster and a JPEG preview.
  void give_thumbnail(std::int64_t file_id, const std::string& uuid) {
    auto webp = *thumbnail_blob_key(thumbs, uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP);
    write(webp, "thumb-" + uuid);
    write(*thumbnail_poster_path(thumbs, uuid), "poster");
    write(*thumbnail_blob_key(thumbs, uuid, CacheImageKind::Preview, ThumbnailFormat::Jpeg), "preview");
    exec(fmt::format("INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, "
                     "created_at) VALUES ({}, 'webp', '{}', 777, 1234, 5000, 1)",
                     file_id, *blob_key_text(thumbs, webp)));
  }

  void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    written.insert(path);
  }
  bool had_cache_file(const std::filesystem::path& path) const { return written.contains(path); }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  ListedFile listed(const std::string& rel, bool cloud_only = false) {
    ListedFile f;
    f.rel_path = rel;
    f.name = rel.substr(rel.rfind('/') + 1);
    f.ext = "jpg";
    f.size = 1234;
    f.mtime_ms = 5000;
    f.cloud_only = cloud_only;
    return f;
  }

  // As the scan engine does it: inside its own transaction.
  CatalogResult<std::int64_t> move_in_transaction(const ListedFile& file,
                                                  const std::optional<std::filesystem::path>& folder) {
    auto tx = Transaction::begin(db(), TransactionMode::Immediate);
    EXPECT_TRUE(tx);
    StaleCacheFiles stale;
    auto moved = move_file_between_folders(db(), old_id, to, file, kDigest, folder, 100, stale);
    if (folder) {
      // Until the commit the old images stay: a rollback would need them.
      for (const auto& p : thumbnail_cache_paths(*folder, old_uuid)) {
        if (had_cache_file(p)) {
          EXPECT_TRUE(std::filesystem::exists(p)) << p;
        }
      }
    }
    if (moved) {
      EXPECT_TRUE(tx->commit());
      if (folder) stale.remove_from(*folder);
    } else {
      EXPECT_TRUE(tx->rollback());
    }
    return moved;
  }

  std::filesystem::path thumbs;
  std::set<std::filesystem::path> written;
  std::int64_t from = 0, to = 0, old_id = 0, content_id = 0, old_metadata = 0;
  std::string old_uuid;
};

}  // namespace

TEST_F(FileMoveTest, KeepsContentHistoryAndThumbnail) {
  give_thumbnail(old_id, old_uuid);
  auto moved = move_in_transaction(listed("inbox/a.jpg"), thumbs);
  ASSERT_TRUE(moved) << moved.error().to_string();
  const std::int64_t new_id = *moved;
  const std::string new_uuid = *text(fmt::format("SELECT uuid FROM files WHERE id = {}", new_id));
  EXPECT_NE(new_uuid, old_uuid);

  // The content and its "ok" metadata row follow the file; its "pending" row
  // is gone and no second asset was made.
  EXPECT_EQ(count(fmt::format("SELECT content_id FROM files WHERE id = {}", new_id)), content_id);
  EXPECT_EQ(count(fmt::format("SELECT metadata_id FROM files WHERE id = {}", new_id)), old_metadata);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_metadata"), 1);
  EXPECT_EQ(text("SELECT state FROM media_metadata"), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_asset"), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM files WHERE id = {}", old_id)), 0);
  EXPECT_EQ(count(fmt::format("SELECT source_id FROM files WHERE id = {}", new_id)), to);

  // History: the old place's events stay, and one move event holds both places.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM location_event WHERE source_id = {} AND event = 'restored'",
                              from)),
            1);
  auto ev = db().prepare(
      "SELECT source_id, rel_path, old_source_id, old_rel_path, reason, content_id, count IS NULL, at "
      "FROM location_event WHERE event = 'moved_between_folders'");
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->step().value());
  EXPECT_EQ(ev->column_int64(0), to);
  EXPECT_EQ(ev->column_text(1), "inbox/a.jpg");
  EXPECT_EQ(ev->column_int64(2), from);
  EXPECT_EQ(ev->column_text(3), "2020/a.jpg");
  EXPECT_EQ(ev->column_text(4), "exact");
  EXPECT_EQ(ev->column_int64(5), content_id);
  EXPECT_EQ(ev->column_int64(6), 1);
  EXPECT_EQ(ev->column_int64(7), 100);
  EXPECT_FALSE(ev->step().value());

  // Thumbnail: the row follows with the new key; the files are copied and the
  // old ones removed.
  auto new_webp = *thumbnail_blob_key(thumbs, new_uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP);
  EXPECT_EQ(text(fmt::format("SELECT blob_key FROM thumbnails WHERE file_id = {}", new_id)),
            blob_key_text(thumbs, new_webp));
  EXPECT_EQ(count(fmt::format("SELECT bytes FROM thumbnails WHERE file_id = {}", new_id)), 777);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 1);
  EXPECT_EQ(read(new_webp), "thumb-" + old_uuid);
  EXPECT_EQ(read(*thumbnail_poster_path(thumbs, new_uuid)), "poster");
  EXPECT_EQ(read(*thumbnail_blob_key(thumbs, new_uuid, CacheImageKind::Preview, ThumbnailFormat::Jpeg)), "preview");
  for (const auto& p : thumbnail_cache_paths(thumbs, old_uuid)) EXPECT_FALSE(std::filesystem::exists(p)) << p;
}

TEST_F(FileMoveTest, WithoutThumbnailFolderNoFilesAreTouched) {
  give_thumbnail(old_id, old_uuid);
  auto moved = move_in_transaction(listed("b.jpg"), std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 0);  // the old row's went with it
  EXPECT_TRUE(std::filesystem::exists(
      *thumbnail_blob_key(thumbs, old_uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP)));
  EXPECT_EQ(count(fmt::format("SELECT content_id FROM files WHERE id = {}", *moved)), content_id);
}

TEST_F(FileMoveTest, OntoAnExistingRowKeepsItsIdAndUuid) {
  auto existing = observe(to, "a.jpg", "pending");
  auto uuid = text(fmt::format("SELECT uuid FROM files WHERE id = {}", existing));
  auto moved = move_in_transaction(listed("a.jpg"), thumbs);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, existing);
  EXPECT_EQ(text(fmt::format("SELECT uuid FROM files WHERE id = {}", existing)), uuid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(FileMoveTest, CloudOnlyFileIsWrittenPending) {
  // The moved file's metadata had failed: the new pending row outranks it.
  exec(fmt::format("UPDATE media_metadata SET state = 'error' WHERE id = {}", old_metadata));
  auto moved = move_in_transaction(listed("c.jpg", true), thumbs);
  ASSERT_TRUE(moved);
  EXPECT_EQ(text(fmt::format("SELECT availability FROM files WHERE id = {}", *moved)), "cloud_only");
  EXPECT_EQ(text(fmt::format("SELECT m.state FROM files f JOIN media_metadata m ON m.id = f.metadata_id "
                             "WHERE f.id = {}", *moved)),
            "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_metadata"), 1);
}

TEST_F(FileMoveTest, AFailurePartWayIsRolledBackWithTheCallersTransaction) {
  give_thumbnail(old_id, old_uuid);
  auto before = count("SELECT COUNT(*) FROM location_event");
  // The old row's deletion fails, after the new row, its link, its thumbnail
  // and the event were written.
  exec(fmt::format("CREATE TEMP TRIGGER refuse BEFORE DELETE ON files WHEN old.id = {} "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                   old_id));
  auto moved = move_in_transaction(listed("inbox/a.jpg"), thumbs);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, CatalogErrorKind::Db);

  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(count(fmt::format("SELECT source_id FROM files WHERE id = {}", old_id)), from);
  EXPECT_EQ(count(fmt::format("SELECT content_id FROM files WHERE id = {}", old_id)), content_id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_event"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_metadata"), 1);
  // The old cache files are removed only after every row statement worked.
  for (const auto& p : {*thumbnail_blob_key(thumbs, old_uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP),
                        *thumbnail_poster_path(thumbs, old_uuid)}) {
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
  }
}

TEST_F(FileMoveTest, AFileCannotMoveOntoItsOwnPlace) {
  auto tx = Transaction::begin(db());
  ASSERT_TRUE(tx);
  StaleCacheFiles stale;
  auto moved = move_file_between_folders(db(), old_id, from, listed("2020/a.jpg"), kDigest, thumbs, 100, stale);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, CatalogErrorKind::Other);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(FileMoveTest, ThumbnailCopies) {
  auto new_id = observe(to, "n.jpg", "pending");
  auto new_uuid = *text(fmt::format("SELECT uuid FROM files WHERE id = {}", new_id));
  auto old_webp = *thumbnail_blob_key(thumbs, old_uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP);
  auto new_webp = *thumbnail_blob_key(thumbs, new_uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP);
  auto new_preview = *thumbnail_blob_key(thumbs, new_uuid, CacheImageKind::Preview, ThumbnailFormat::Jpeg);
  auto copy = [&] { return copy_thumbnail(db(), thumbs, old_id, old_uuid, new_id, new_uuid, 42, 4242, 77); };

  // No thumbnail row on the old file: nothing happens, even with files there.
  write(old_webp, "w");
  ASSERT_TRUE(copy());
  EXPECT_FALSE(std::filesystem::exists(new_webp));
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 0);

  // The thumbnail's own file is missing, a preview exists: the preview is
  // copied and no row is written.
  give_thumbnail(old_id, old_uuid);
  std::filesystem::remove(old_webp);
  ASSERT_TRUE(copy());
  EXPECT_TRUE(std::filesystem::exists(new_preview));
  EXPECT_FALSE(std::filesystem::exists(new_webp));
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM thumbnails WHERE file_id = {}", new_id)), 0);

  // WebP thumbnail and poster: both copied, the row takes the new key with
  // the old kind and bytes and the given size and time.
  write(old_webp, "w2");
  ASSERT_TRUE(copy());
  EXPECT_EQ(read(new_webp), "w2");
  auto row = db().prepare(
      "SELECT kind, blob_key, bytes, source_size, source_mtime_ms, created_at FROM thumbnails WHERE file_id = ?1");
  row->bind(1, new_id);
  ASSERT_TRUE(row->step().value());
  EXPECT_EQ(row->column_text(0), "webp");
  EXPECT_EQ(row->column_text(1), *blob_key_text(thumbs, new_webp));
  EXPECT_EQ(row->column_int64(2), 777);
  EXPECT_EQ(row->column_int64(3), 42);
  EXPECT_EQ(row->column_int64(4), 4242);
  EXPECT_EQ(row->column_int64(5), 77);

  // The new row has a thumbnail now: a further copy changes nothing.
  write(old_webp, "w3");
  ASSERT_TRUE(copy());
  EXPECT_EQ(read(new_webp), "w2");

  // A link planted in the cache is never followed.
  auto secret = dir() / "secret.txt";
  write(secret, "not an image");
  auto other_id = observe(to, "o.jpg", "pending");
  auto other_uuid = *text(fmt::format("SELECT uuid FROM files WHERE id = {}", other_id));
  std::filesystem::remove(old_webp);
  std::filesystem::create_symlink(secret, old_webp);
  ASSERT_TRUE(copy_thumbnail(db(), thumbs, old_id, old_uuid, other_id, other_uuid, 1, 1, 1));
  EXPECT_FALSE(std::filesystem::exists(
      *thumbnail_blob_key(thumbs, other_uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP)));
}

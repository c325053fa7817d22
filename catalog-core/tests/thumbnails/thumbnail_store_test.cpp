/*
 * Tests the on-disk layout of the thumbnail cache. thumbnail_blob_key and thumbnail_poster_path
 * map a uuid to a file in a three-level shard tree, thumbnail_cache_paths lists every file one
 * uuid can own, and thumbnail_file_exists and remove_thumbnail_files work on those paths. Failure
 * markers beside a cache file store an error's text, and blob_key_text turns a path back into a
 * key relative to the base. The settings parsers accept a format name and a quality from 1 to 100.
 */
#include "morvane/catalog/thumbnails/thumbnail_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/image_fixtures.h"
#include "morvane/base/files/file_util.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;

TEST(ThumbnailStore, CachePathsFollowTheShardTree) {
  const fs::path base = "/data/agent/thumbnails";
  // Shards are the first six hex digits of the uuid, lowercased and with hyphens skipped, so
  // "3F2a-9c11" gives 3f/2a/9c. A uuid with fewer than six digits gives 00/00/00, and the file
  // name keeps the uuid as written. Previews go to a previews folder beside the base, and pivots
  // go to a pivots folder inside it.
  struct Case {
    std::string uuid;
    CacheImageKind kind;
    ThumbnailFormat format;
    std::string want;
  } cases[] = {
      {"3F2a-9c11-aaaa", CacheImageKind::Thumbnail, ThumbnailFormat::WebP,
       "/data/agent/thumbnails/3f/2a/9c/3F2a-9c11-aaaa.webp"},
      {"3F2a-9c11-aaaa", CacheImageKind::Preview, ThumbnailFormat::WebP,
       "/data/agent/previews/3f/2a/9c/3F2a-9c11-aaaa.webp"},
      {"3F2a-9c11-aaaa", CacheImageKind::Pivot, ThumbnailFormat::Jpeg,
       "/data/agent/thumbnails/pivots/3f/2a/9c/3F2a-9c11-aaaa.jpg"},
      {"ab-c", CacheImageKind::Thumbnail, ThumbnailFormat::Jpeg, "/data/agent/thumbnails/00/00/00/ab-c.jpg"},
      {"", CacheImageKind::Thumbnail, ThumbnailFormat::WebP, "/data/agent/thumbnails/00/00/00/.webp"},
      {"..", CacheImageKind::Thumbnail, ThumbnailFormat::WebP, "/data/agent/thumbnails/00/00/00/...webp"},
  };
  for (const auto& c : cases) {
    // An empty uuid or ".." is still accepted here: with no separator it stays a single file name
    // inside the shard folder.
    auto p = thumbnail_blob_key(base, c.uuid, c.kind, c.format);
    ASSERT_TRUE(p) << c.uuid;
    EXPECT_EQ(p->string(), c.want);
  }
  // A base without a parent keeps previews inside itself.
  EXPECT_EQ(thumbnail_blob_key("thumbs", "abcdef12", CacheImageKind::Preview, ThumbnailFormat::Jpeg)->string(),
            "thumbs/previews/ab/cd/ef/abcdef12.jpg");
  EXPECT_EQ(thumbnail_poster_path(base, "abcdef12")->string(), "/data/agent/thumbnails/ab/cd/ef/abcdef12.poster.webp");
  // Texts that could leave the shard tree name nothing.
  for (std::string bad : {std::string("../../etc/passwd"), std::string("ab/cd"), std::string("abc\0def", 7)}) {
    EXPECT_FALSE(thumbnail_blob_key(base, bad, CacheImageKind::Thumbnail, ThumbnailFormat::WebP));
    EXPECT_FALSE(thumbnail_file_exists(base, bad));
    EXPECT_TRUE(thumbnail_cache_paths(base, bad).empty());
    EXPECT_EQ(remove_thumbnail_files(base, bad), 0u);
  }
}

TEST(ThumbnailStore, MarkersAndExtensions) {
  struct Case {
    std::string path, marker;
  } cases[] = {
      {"/t/ab/cd/ef/u.webp", "/t/ab/cd/ef/u.webp.fail"},
      {"/t/ab/cd/ef/u.jpg", "/t/ab/cd/ef/u.jpg.fail"},
      {"/t/noext", "/t/noext.thumb.fail"},
      {"/t/.hidden", "/t/.hidden.thumb.fail"},
  };
  // A path with an extension gets ".fail" appended. One without an extension, including a name
  // that is only a leading-dot word, gets ".thumb.fail".
  for (const auto& c : cases) EXPECT_EQ(thumbnail_fail_marker_path(c.path).string(), c.marker);
  // Only the last extension is replaced, and the new one is passed without its dot.
  EXPECT_EQ(replace_cache_extension("/t/u.webp", "tmp123-4").string(), "/t/u.tmp123-4");
}

TEST(ThumbnailStore, ExistsRemoveAndCachePathsOnDisk) {
  auto dir = *base::TempDir::create("morvane-thumbs");
  const fs::path base = dir.path() / "thumbnails";
  const std::string uuid = "abcdef01-2345-4678-9abc-def012345678";
  EXPECT_FALSE(thumbnail_file_exists(base, uuid));
  EXPECT_EQ(remove_thumbnail_files(base, uuid), 0u);

  // The five paths are, in order, the thumbnail JPEG, the thumbnail WebP, the preview JPEG, the
  // preview WebP and the poster; the indexes below rely on that order.
  const auto paths = thumbnail_cache_paths(base, uuid);
  ASSERT_EQ(paths.size(), 5u);
  EXPECT_EQ(paths[0].extension(), ".jpg");
  EXPECT_EQ(paths[3].string(), (dir.path() / "previews/ab/cd/ef" / (uuid + ".webp")).string());
  const auto jpg = paths[0], webp = paths[1];
  fs::create_directories(jpg.parent_path());
  fixtures::write_file(jpg, {1});
  // thumbnail_file_exists returns the path it found, and the WebP file wins when both exist.
  EXPECT_EQ(thumbnail_file_exists(base, uuid), jpg);
  fixtures::write_file(webp, {1});
  EXPECT_EQ(thumbnail_file_exists(base, uuid), webp);  // WebP first
  // A symbolic link or a folder in the WebP place does not count.
  fs::remove(webp);
  // A symbolic link in the WebP place is passed over, and so is a folder, so only a regular file
  // counts.
  fs::create_symlink(jpg, webp);
  EXPECT_EQ(thumbnail_file_exists(base, uuid), jpg);
  fs::remove(webp);
  fs::create_directory(webp);
  EXPECT_EQ(thumbnail_file_exists(base, uuid), jpg);
  fs::remove(webp);

  ASSERT_TRUE(write_thumbnail_failure(thumbnail_fail_marker_path(jpg), CatalogError::image("bad data")));
  fixtures::write_file(paths[4], {2});  // poster
  fs::create_directories(paths[2].parent_path());
  fixtures::write_file(paths[2], {3});  // preview jpg
  // Four files are removed: the thumbnail JPEG, its failure marker, the poster and the preview
  // JPEG. A second call finds none.
  EXPECT_EQ(remove_thumbnail_files(base, uuid), 4u);
  EXPECT_EQ(remove_thumbnail_files(base, uuid), 0u);
  EXPECT_FALSE(thumbnail_file_exists(base, uuid));
}

TEST(ThumbnailStore, FailureMarkersHoldTheErrorText) {
  auto dir = *base::TempDir::create("morvane-thumbs");
  const fs::path marker = dir.path() / "u.webp.fail";
  ASSERT_TRUE(write_thumbnail_failure(marker, CatalogError::image("the picture cannot be decoded")));
  // The marker keeps the error's full text, prefix included, and reads back as kind Other whatever
  // kind was written.
  const CatalogError back = read_thumbnail_failure(marker);
  EXPECT_EQ(back.kind, CatalogErrorKind::Other);
  EXPECT_EQ(back.text, "image error: the picture cannot be decoded");
  // A marker that holds only white space reads back as a fixed default text.
  fixtures::write_file(marker, {' ', '\n'});
  EXPECT_EQ(read_thumbnail_failure(marker).text, "no thumbnail could be generated for this file");
  // A marker inside a missing folder is not written, and the failure is Io.
  auto fail = write_thumbnail_failure(dir.path() / "missing" / "x.fail", CatalogError::other("x"));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind, CatalogErrorKind::Io);
}

TEST(ThumbnailStore, BlobKeyText) {
  // A trailing slash on the base is ignored, and the result is relative to the base.
  EXPECT_EQ(blob_key_text("/t", "/t/3f/2a/9c/u.webp"), "3f/2a/9c/u.webp");
  EXPECT_EQ(blob_key_text("/t/", "/t/3f/u.webp"), "3f/u.webp");
  EXPECT_EQ(blob_key_text("/t", "/t"), "");
  // A path outside the base gives no key, and so does a base longer than the path, because the
  // match is by whole components.
  EXPECT_FALSE(blob_key_text("/t", "/previews/3f/u.webp"));
  EXPECT_FALSE(blob_key_text("/t/a", "/t"));
  // The lone byte 0xE9 is not valid UTF-8, so it becomes the replacement character U+FFFD (EF BF
  // BD) in the key.
  const std::string latin1 = std::string("/t/caf") + char(0xE9) + ".webp";
  EXPECT_EQ(blob_key_text("/t", latin1), "caf\xEF\xBF\xBD.webp");
}

TEST(ThumbnailSettings, FormatAndQuality) {
  struct Case {
    std::string text;
    std::optional<ThumbnailFormat> want;
  } cases[] = {
      {" JPEG ", ThumbnailFormat::Jpeg}, {"Jpg", ThumbnailFormat::Jpeg}, {"WEBP", ThumbnailFormat::WebP},
      {"webp\n", ThumbnailFormat::WebP}, {"png", std::nullopt},          {"", std::nullopt},
  };
  // Names are trimmed and matched without regard to case, with "jpg" as an alias. Any other text,
  // including an empty one, gives one fixed error.
  for (const auto& c : cases) {
    auto got = parse_thumbnail_format(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), "thumbnail format must be jpeg or webp");
    }
  }
  // Quality is passed as uint8, so 255 is the largest value checked. Only 1 to 100 pass, and they
  // come back as ThumbnailOptions together with the format.
  for (unsigned q : {0u, 1u, 80u, 100u, 101u, 255u}) {
    auto got = check_thumbnail_quality(ThumbnailFormat::WebP, static_cast<std::uint8_t>(q));
    EXPECT_EQ(got.has_value(), q >= 1 && q <= 100) << q;
    if (!got) EXPECT_EQ(got.error().text, "thumbnail quality must be between 1 and 100");
    else EXPECT_EQ(*got, (ThumbnailOptions{ThumbnailFormat::WebP, static_cast<std::uint8_t>(q)}));
  }
}

}  // namespace
}  // namespace morvane::catalog

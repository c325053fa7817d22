// A real catalogue with one folder, files written into that folder and
// registered through the listing's row writer, and a processing context
// whose thumbnails go to a folder of the test.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/db_test_support.h"
#include <fstream>
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/file_records/file_record.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/thumbnails/image_encode.h"
#include "morvane/catalog/processing/processing_context.h"
#include "morvane/catalog/processing/processing_plan.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog::fixtures {

using Bytes = std::vector<std::uint8_t>;

// Truncates any earlier content, so a path written twice holds only the last bytes.
inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads the whole file into memory as bytes.
inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace morvane::catalog::fixtures

namespace morvane::catalog::testing {

// Each test gets a fresh temporary folder holding the media folder root_, a thumbnail folder and a
// new catalogue. Source row 1 points at root_, and every helper below works on that folder id.
class ProcessingTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    root_ = dir() / "media";
    thumbs_ = dir() / "thumbnails";
    std::filesystem::create_directories(root_);
    auto db = open_catalog(dir() / "catalog.sqlite");
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    // Id 1 is fixed because record, records and scan all pass 1 as the folder.
    auto src = db_.prepare("INSERT INTO sources(id, path, label, added_at) VALUES (1, ?1, 'media', 0)");
    ASSERT_TRUE(src);
    src->bind(1, root_.string());
    ASSERT_TRUE(src->run());
  }

  // A JPEG of a patterned picture, made by the catalogue's own encoder.
  static fixtures::Bytes picture_bytes(unsigned w, unsigned h, unsigned seed = 0) {
    // Rgb8 keeps three bytes per pixel, so the byte of channel c at (x, y) is at (y*w + x)*3 + c.
    // For x=1, y=2, c=0, seed=0 the value is 7 + 26 + 0 + 0 + 2 = 35; each step of seed adds 31 to
    // every byte, so pictures with different seeds have different bytes.
    auto image = DecodedImage::create(w, h, PixelFormat::Rgb8).value();
    auto px = image.bytes();
    for (unsigned y = 0; y < h; ++y)
      for (unsigned x = 0; x < w; ++x)
        for (unsigned c = 0; c < 3; ++c)
          px[(std::size_t{y} * w + x) * 3 + c] =
              static_cast<std::uint8_t>((x * 7 + y * 13 + c * 50 + seed * 31 + (x * y) % 17) & 0xFF);
    return encode_rgb8_jpeg(image, 90).value();
  }

  // Writes the file and records it (as the listing would) with the given
  // modification time.
  void add_file(const std::string& rel, const fixtures::Bytes& bytes, bool video = false,
                std::int64_t mtime_ms = 1'600'000'000'000) {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    fixtures::write_file(path, bytes);
    // The time is set before record so that the size and mtime stored for the row match the file
    // on disk.
    set_mtime(path, mtime_ms);
    record(rel, video);
  }

  void record(const std::string& rel, bool video) {
    const auto path = root_ / rel;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    FileObservation obs;
    obs.rel_path = rel;
    obs.name = path.filename().string();
    // substr(1) drops the leading dot, so rel must have an extension: with none, extension() is
    // empty and substr(1) throws.
    obs.ext = path.extension().string().substr(1);
    obs.is_video = video;
    obs.size = st.st_size;
    // Milliseconds are rebuilt from the nanosecond stamp; a time set through set_mtime reads back
    // exactly, since that call only sets whole milliseconds.
    obs.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    obs.scanned_at = 1;
    // The upsert runs inside its own transaction, committed at once, so each recorded file is
    // visible to the next query.
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx);
    auto id = upsert_file(db_, 1, obs);
    ASSERT_TRUE(id) << id.error().to_string();
    ASSERT_TRUE(tx->commit());
  }

  static void set_mtime(const std::filesystem::path& path, std::int64_t ms) {
    struct timeval tv[2];
    // Access and modification times get the same value; ms = 1234 gives 1 s and 234000 µs.
    tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
    tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }

  // On a database error the test is marked failed and an empty list comes back.
  std::vector<FileRecord> records() {
    auto files = list_verifiable_files(db_, std::int64_t{1});
    EXPECT_TRUE(files) << files.error().to_string();
    return files ? std::move(*files) : std::vector<FileRecord>{};
  }

  // With media off, media_settings stays unset, and the plan tests then expect nothing but hashes
  // to be planned.
  ProcessingContext context(bool media = true) {
    ProcessingContext ctx;
    ctx.limits.workers = 2;
    ctx.limits.readers = 2;
    // The sink appends under errors_mutex_, and errors() reads under it too, so entries can be
    // added from the engine's threads.
    ctx.error_sink = [this](const FileErrorEntry& e) {
      std::lock_guard lock(errors_mutex_);
      errors_.push_back(e);
    };
    if (media) {
      MediaSettings m;
      m.thumbnail_folder = thumbs_;
      m.error_sink = ctx.error_sink;
      m.models = std::make_shared<DescriptorModels>();
      m.thumbnail_format = ThumbnailFormat::WebP;
      ctx.media_settings = std::move(m);
    }
    return ctx;
  }

  // Runs planning and processing for folder 1 with no progress callback.
  CatalogResult<ProcessingCounters> scan(const ProcessingContext& ctx, CancelFlag cancel = make_cancel_flag()) {
    return plan_file_work(db_, 1, ctx, cancel, {});
  }

  // Returns the first column of the first row; a statement that yields no row is flagged as a
  // failure.
  std::int64_t scalar(const std::string& sql) {
    auto s = db_.prepare(sql);
    EXPECT_TRUE(s) << s.error().to_string();
    auto row = s->step();
    EXPECT_TRUE(row && *row) << sql;
    return s->column_int64(0);
  }

  std::vector<FileErrorEntry> errors() {
    std::lock_guard lock(errors_mutex_);
    return errors_;
  }

  std::filesystem::path root_;
  std::filesystem::path thumbs_;
  Database db_;
  std::mutex errors_mutex_;
  std::vector<FileErrorEntry> errors_;
};

}  // namespace morvane::catalog::testing

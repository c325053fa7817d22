// media_metadata rows: storing records, new rows, content ownership, ranks.
#include <gtest/gtest.h>

#include "file_records/record_rows_fixture.h"
#include "morvane/catalog/file_records/media_metadata_rows.h"

namespace morvane::catalog {
namespace {

using MetadataRowsTest = testing::RecordRowsTest;

// Inserting an empty record sets only the bookkeeping columns. The COALESCE over every typed
// column yields NULL only when each of them is NULL.
TEST_F(MetadataRowsTest, EmptyRecordLeavesTypedColumnsNull) {
  auto id = insert_pending_metadata(db_, MediaMetadata{}, "pending", 1234);
  ASSERT_TRUE(id.has_value());
  const std::string row = "FROM media_metadata WHERE id = " + std::to_string(*id);
  EXPECT_EQ(value("SELECT state " + row), "pending");
  // The extractor is exiftool even though the call never names it.
  EXPECT_EQ(value("SELECT extractor " + row), "exiftool");
  EXPECT_EQ(value("SELECT extracted_at " + row), "1234");
  EXPECT_EQ(value("SELECT COALESCE(taken_at, width, height, orientation, duration_secs, make, model, lens, iso, "
                  "f_number, exposure_time, focal_length, flash, subject_distance, gps_lat, gps_lon, gps_alt, "
                  "gps_img_direction, gps_img_direction_ref, original_file_name, sequence_number, "
                  "camera_serial_number, image_unique_id, software, color_space, content_identifier, mime_type, "
                  "quality, error, taken_source) " + row),
            "NULL");
}

// Storing replaces the whole set of typed columns. Fields the new record leaves empty become NULL
// instead of keeping old values. raw_json, set here by hand, is left as it was.
TEST_F(MetadataRowsTest, StoreOverwritesEveryTypedColumnAndKeepsRawJson) {
  MediaMetadata full;
  full.gps_lat = 48.1;
  full.make = "Morvane";
  full.quality = 91.5;
  full.iso = 200;
  auto id = insert_pending_metadata(db_, full, "ok", 1);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(value("SELECT state FROM media_metadata WHERE id = " + std::to_string(*id)), "ok");
  exec("UPDATE media_metadata SET raw_json = '{\"kept\":1}' WHERE id = " + std::to_string(*id));

  MediaMetadata without_gps;
  without_gps.make = "Other";
  ASSERT_TRUE(store_exiftool_metadata(db_, *id, without_gps, "error", 2).has_value());
  const std::string row = " FROM media_metadata WHERE id = " + std::to_string(*id);
  EXPECT_EQ(value("SELECT gps_lat" + row), "NULL");
  EXPECT_EQ(value("SELECT iso" + row), "NULL");
  EXPECT_EQ(value("SELECT make" + row), "Other");
  EXPECT_EQ(value("SELECT state" + row), "error");
  EXPECT_EQ(value("SELECT raw_json" + row), "{\"kept\":1}");
  // Compare metadata_has_content below, which reports a Db error for an unknown id.
  EXPECT_TRUE(store_exiftool_metadata(db_, 99999, full, "ok", 3).has_value()) << "no such row: nothing, no error";
}

TEST_F(MetadataRowsTest, ContentOwnership) {
  auto id = insert_pending_metadata(db_, {}, "pending", 1);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(metadata_has_content(db_, *id), false);
  // A content row is inserted directly so that last_insert_rowid on the same connection can copy
  // its id.
  exec("INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (x'01', 1, 0)");
  exec("UPDATE media_metadata SET content_id = last_insert_rowid() WHERE id = " + std::to_string(*id));
  EXPECT_EQ(metadata_has_content(db_, *id), true);
  // An unknown row is an error here and not a plain false.
  const auto missing = metadata_has_content(db_, 99999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CatalogErrorKind::Db);
}

// Only the exact lower-case words rank. A capital letter or a leading space drops to 0, the same
// as error or an empty string.
TEST(MetadataStateRank, ExactWordsRankOkOverSkippedOverPending) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"ok", 3}, {"skipped", 2}, {"pending", 1}, {"error", 0}, {"", 0}, {"OK", 0}, {" ok", 0}};
  for (const auto& [word, rank] : cases) EXPECT_EQ(metadata_state_rank(word), rank) << word;
}

}  // namespace
}  // namespace morvane::catalog

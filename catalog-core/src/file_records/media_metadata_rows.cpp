// Writers of `media_metadata` rows. A row with content_id NULL belongs to
// the one file that names it; once bound to a content it is shared by every
// file of those bytes, which is why callers ask metadata_has_content before
// overwriting.
#include "morvane/catalog/file_records/media_metadata_rows.h"

#include "file_records/no_row.h"

namespace morvane::catalog {

// Overwrites every extracted column of row `id` and sets extractor to 'exiftool'. content_id is
// not in the SET list, so a write never changes which content owns the row.
CatalogResult<void> store_exiftool_metadata(Database& db, std::int64_t id, const MediaMetadata& m,
                                            std::string_view state, std::int64_t extracted_at) {
  auto cached_stmt = db.prepare_cached(
      "UPDATE media_metadata SET state=?2, error=?3, extractor='exiftool', extracted_at=?4, taken_at=?5, "
      "taken_source=?6, width=?7, height=?8, orientation=?9, duration_secs=?10, make=?11, model=?12, lens=?13, "
      "iso=?14, f_number=?15, exposure_time=?16, focal_length=?17, flash=?18, subject_distance=?19, gps_lat=?20, "
      "gps_lon=?21, gps_alt=?22, gps_img_direction=?23, gps_img_direction_ref=?24, original_file_name=?25, "
      "sequence_number=?26, camera_serial_number=?27, image_unique_id=?28, software=?29, color_space=?30, "
      "content_identifier=?31, mime_type=?32, quality=?33 WHERE id=?1");
  if (!cached_stmt) return std::unexpected(cached_stmt.error());
  Statement* stmt = &**cached_stmt;
  // Parameter numbers follow the SET list, and ?1 is the id in the WHERE clause. A new column
  // needs both a SET entry and a bind at a new number.
  stmt->bind(1, id)
      .bind(2, state)
      .bind(3, m.error)
      .bind(4, extracted_at)
      .bind(5, m.taken_at)
      .bind(6, m.taken_source)
      .bind(7, m.width)
      .bind(8, m.height)
      .bind(9, m.orientation)
      .bind(10, m.duration_secs)
      .bind(11, m.make)
      .bind(12, m.model)
      .bind(13, m.lens)
      .bind(14, m.iso)
      .bind(15, m.f_number)
      .bind(16, m.exposure_time)
      .bind(17, m.focal_length)
      .bind(18, m.flash)
      .bind(19, m.subject_distance)
      .bind(20, m.gps_lat)
      .bind(21, m.gps_lon)
      .bind(22, m.gps_alt)
      .bind(23, m.gps_img_direction)
      .bind(24, m.gps_img_direction_ref)
      .bind(25, m.original_file_name)
      .bind(26, m.sequence_number)
      .bind(27, m.camera_serial_number)
      .bind(28, m.image_unique_id)
      .bind(29, m.software)
      .bind(30, m.color_space)
      .bind(31, m.content_identifier)
      .bind(32, m.mime_type)
      .bind(33, m.quality);
  return stmt->run();
}

// The row is first inserted as 'pending' and then fully written with the given state, so the
// returned id names a complete row.
CatalogResult<std::int64_t> insert_pending_metadata(Database& db, const MediaMetadata& metadata,
                                                    std::string_view state, std::int64_t extracted_at) {
  auto insert = db.prepare("INSERT INTO media_metadata (state) VALUES ('pending')");
  if (!insert) return std::unexpected(insert.error());
  if (auto ok = insert->run(); !ok) return std::unexpected(ok.error());
  // Read before store_exiftool_metadata runs, since that call only updates and inserts nothing.
  const std::int64_t id = db.last_insert_rowid();
  if (auto ok = store_exiftool_metadata(db, id, metadata, state, extracted_at); !ok) return std::unexpected(ok.error());
  return id;
}

// Reports whether the row is bound to a content, meaning shared. An unknown id is an error rather
// than false.
CatalogResult<bool> metadata_has_content(Database& db, std::int64_t id) {
  auto stmt = db.prepare("SELECT content_id IS NOT NULL FROM media_metadata WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(records_detail::no_row("no media_metadata row with that id"));
  return stmt->column_int64(0) != 0;
}

// Order used when two metadata rows compete for one content: ok 3, skipped 2, pending 1, any other
// state 0. link_file_content lets only a strictly higher rank win.
int metadata_state_rank(std::string_view state) {
  if (state == "ok") return 3;
  if (state == "skipped") return 2;
  if (state == "pending") return 1;
  return 0;
}

}  // namespace morvane::catalog

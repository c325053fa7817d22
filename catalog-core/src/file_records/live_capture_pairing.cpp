// Live-photo pairing by content identifier.
//
// Only automatic assets that are not yet live photos take part, and only an
// unambiguous pair (one picture, one video) is merged: two pictures or two
// videos with one identifier are left as they are. The still asset survives
// with its uuid and creation time; the motion asset is deleted and the
// foreign keys' cascades remove what still belonged to it.
#include "morvane/catalog/file_records/live_capture_pairing.h"

#include <vector>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/metadata/tag_values.h"
#include "file_records/no_row.h"

namespace morvane::catalog {
namespace {

CatalogResult<void> run(Database& db, std::string_view sql, std::int64_t a, std::int64_t b) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, a).bind(2, b);
  return stmt->run();
}

CatalogResult<std::int64_t> first_representation(Database& db, std::int64_t asset) {
  auto stmt = db.prepare("SELECT id FROM media_representation WHERE asset_id = ?1 ORDER BY id LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, asset);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(records_detail::no_row("asset without a representation"));
  return stmt->get<std::int64_t>(0);
}

CatalogResult<void> add_component(Database& db, std::int64_t asset, std::string_view role, std::int64_t representation) {
  auto stmt = db.prepare(
      "INSERT OR REPLACE INTO media_component (asset_id, role, representation_id, pairing_source, confidence) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, asset).bind(2, role).bind(3, representation).bind(4, "content_identifier").bind(5, 1.0);
  return stmt->run();
}

}  // namespace

CatalogResult<void> pair_live_capture(Database& db, std::int64_t content_id, std::int64_t now) {
  std::string identifier;
  {
    auto stmt = db.prepare("SELECT content_identifier FROM media_metadata WHERE content_id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, content_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto value = stmt->get<std::optional<std::string>>(0);
    if (!value) return std::unexpected(value.error());
    if (!*value || base::trim_unicode_whitespace(**value).empty()) return {};
    identifier = std::move(**value);
  }

  std::vector<std::int64_t> stills, motions;
  {
    auto stmt = db.prepare(
        "SELECT DISTINCT a.id, a.media_type FROM media_metadata m "
        "JOIN media_representation r ON r.content_id = m.content_id "
        "JOIN media_asset a ON a.id = r.asset_id "
        "WHERE m.content_identifier = ?1 AND a.origin = 'auto' AND a.media_type <> 'live_photo'");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, identifier);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::int64_t id = stmt->column_int64(0);
      const std::string type = stmt->column_text(1);
      if (type == "photo") stills.push_back(id);
      if (type == "video") motions.push_back(id);
    }
  }
  if (stills.size() != 1 || motions.size() != 1) return {};

  {
    auto stmt = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM asset_relation WHERE kind = 'live_pair_rejected' AND "
        "((asset_a = ?1 AND asset_b = ?2) OR (asset_a = ?2 AND asset_b = ?1)))");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, stills[0]).bind(2, motions[0]);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row && stmt->column_int64(0) != 0) return {};
  }
  return merge_live_pair(db, stills[0], motions[0], now);
}

CatalogResult<void> merge_live_pair(Database& db, std::int64_t still, std::int64_t motion, std::int64_t now) {
  auto still_rep = first_representation(db, still);
  if (!still_rep) return std::unexpected(still_rep.error());
  auto motion_rep = first_representation(db, motion);
  if (!motion_rep) return std::unexpected(motion_rep.error());

  if (auto ok = run(db, "UPDATE media_representation SET asset_id = ?1, role = 'live_motion' WHERE id = ?2", still,
                    *motion_rep);
      !ok) {
    return ok;
  }
  if (auto ok = run(db, "UPDATE selection_decision SET asset_id = ?2 WHERE asset_id = ?1", motion, still); !ok) {
    return ok;
  }
  // A relation between the two would turn into one of the still asset with
  // itself, and a relation the still asset already has would clash with the
  // unique key: both stay behind and go with the motion asset.
  if (auto ok = run(db, "UPDATE OR IGNORE asset_relation SET asset_a = ?2 WHERE asset_a = ?1 AND asset_b <> ?2", motion,
                    still);
      !ok) {
    return ok;
  }
  if (auto ok = run(db, "UPDATE OR IGNORE asset_relation SET asset_b = ?2 WHERE asset_b = ?1 AND asset_a <> ?2", motion,
                    still);
      !ok) {
    return ok;
  }
  {
    auto stmt = db.prepare("DELETE FROM media_asset WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, motion);
    if (auto ok = stmt->run(); !ok) return ok;
  }
  if (auto ok = run(db, "UPDATE media_asset SET media_type = 'live_photo', updated_at = ?2 WHERE id = ?1", still, now);
      !ok) {
    return ok;
  }
  if (auto ok = add_component(db, still, "still", *still_rep); !ok) return ok;
  return add_component(db, still, "motion", *motion_rep);
}

}  // namespace morvane::catalog

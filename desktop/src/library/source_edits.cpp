/*
 * Edits stored source rows and links a source to a volume in the catalog database. Free-text
 * fields pass through cleaned first, so blank or padded input is stored as NULL or as trimmed
 * text. The role and detail edits use edited_source, which reads the changed-row count of the
 * update just run and reports an unknown id as an error. The access-root edit skips that count and
 * leaves the unknown-id case to get_source. register_volume upserts the volume by uuid before
 * pointing the source at it, because the second statement finds the volume id by that uuid.
 */
#include "morvane/desktop/library/source_edits.h"

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/catalog_clock.h"

namespace morvane::desktop {

using catalog::CatalogError;
using catalog::CatalogResult;
using catalog::Source;

namespace {

// Trimmed of Unicode white space; blank or absent is NULL.
std::optional<std::string> cleaned(const std::optional<std::string>& text) {
  // Absent input stays absent. Otherwise, for example, "  " trims to empty and becomes nullopt,
  // while " Photos " becomes "Photos".
  if (!text) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CatalogError no_such_source(std::int64_t source_id) {
  return CatalogError::other("no such source: " + std::to_string(source_id));
}

// The edited source, or "no such source" when the update matched no row.
CatalogResult<Source> edited_source(catalog::Database& db, std::int64_t source_id) {
  // The count comes from the statement run just before this call, so no other statement may run
  // between the UPDATE and this check.
  if (db.changes() == 0) return std::unexpected(no_such_source(source_id));
  return catalog::get_source(db, source_id);
}

}  // namespace

CatalogResult<Source> update_source_access_root(catalog::Database& db, std::int64_t source_id,
                                                const std::optional<std::string>& access_root) {
  // Only remote folders have an access root; the row count is not looked
  // at, so a local source comes back unchanged and an unknown id fails in
  // get_source.
  if (auto r = catalog::run_cached(db, "UPDATE sources SET access_root=?1 WHERE id=?2 AND kind='remote'",
                                   cleaned(access_root), source_id);
      !r) {
    // A failed update returns its own error without reading the row back.
    return std::unexpected(r.error());
  }
  return catalog::get_source(db, source_id);
}

CatalogResult<Source> update_source_role(catalog::Database& db, std::int64_t source_id, std::string_view role) {
  // The role is parsed and then written back through folder_role_word, so the stored word is the
  // canonical form of the parsed value. An unrecognised role fails here, before anything is
  // written.
  auto parsed = catalog::parse_folder_role(role);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto r = catalog::run_cached(db, "UPDATE sources SET role = ?1 WHERE id = ?2",
                                   catalog::folder_role_word(*parsed), source_id);
      !r) {
    return std::unexpected(r.error());
  }
  return edited_source(db, source_id);
}

CatalogResult<Source> update_source_details(catalog::Database& db, std::int64_t source_id,
                                            const std::optional<std::string>& logical_name,
                                            const std::optional<std::string>& user_label,
                                            const std::optional<std::string>& category) {
  // All three columns are replaced together. An absent or blank argument clears its column to NULL
  // rather than keeping the old value.
  if (auto r = catalog::run_cached(
          db, "UPDATE sources SET logical_name = ?1, user_label = ?2, category = ?3 WHERE id = ?4",
          cleaned(logical_name), cleaned(user_label), cleaned(category), source_id);
      !r) {
    return std::unexpected(r.error());
  }
  return edited_source(db, source_id);
}

CatalogResult<void> register_volume(catalog::Database& db, std::string_view volume_uuid, std::string_view kind,
                                    const std::optional<std::string>& label, std::string_view agent_uuid,
                                    std::int64_t source_id) {
  // The first insert sets created_at and last_seen_at from the same ?5 timestamp. For a uuid
  // already present, kind and last_seen_at are overwritten, a NULL label keeps the stored label,
  // and agent_uuid and created_at keep their first values.
  if (auto r = catalog::run_cached(
          db,
          "INSERT INTO volume (uuid, kind, label, agent_uuid, created_at, last_seen_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT(uuid) DO UPDATE SET kind = excluded.kind, "
          "label = COALESCE(excluded.label, volume.label), last_seen_at = excluded.last_seen_at",
          volume_uuid, kind, label, agent_uuid, catalog::unix_time_secs());
      !r) {
    // If the upsert fails, the source row is left untouched.
    return r;
  }
  // An unknown source_id matches no row here and still returns success.
  return catalog::run_cached(db, "UPDATE sources SET volume_id = (SELECT id FROM volume WHERE uuid = ?1) WHERE id = ?2",
                             volume_uuid, source_id);
}

}  // namespace morvane::desktop

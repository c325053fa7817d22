// Folder source registration: resolve, check, re-anchor on the same disk or
// insert, then record the volume. Statements run one by one.
#include "morvane/catalog/sources/folder_source_registration.h"

#include <fmt/format.h>

#include <system_error>

#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/volumes/object_identity.h"

namespace morvane::catalog {

namespace {

// Looks for a local source whose volume has this file system uuid and the same volume-relative
// path. An id of 0 means no match, so the caller tests the id against 0. Only the first matching
// row is read.
CatalogResult<std::int64_t> find_on_same_disk(Database& db, const std::string& fs_uuid, const std::string& volume_rel) {
  auto stmt = db.prepare(
      "SELECT s.id FROM sources s JOIN volume v ON v.id = s.volume_id "
      "WHERE s.kind = 'local' AND v.fs_uuid = ?1 AND s.volume_rel = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, fs_uuid).bind(2, volume_rel);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return stmt->get<std::int64_t>(0);
}

}  // namespace

CatalogResult<Source> add_folder_source(Database& db, const std::filesystem::path& folder, const VolumeRoots& roots) {
  std::error_code ec;
  // canonical resolves links and dot components and fails if the folder does not exist, so a
  // missing path ends here as an I/O error that names the path as given.
  std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) return std::unexpected(CatalogError::io(ec.value(), fmt::format("{}: {}", folder.string(), ec.message())));
  resolved = simplify_windows_path(resolved);
  // The UTF-8 check, the stored path and the label all use this simplified text, not the canonical
  // form.
  const std::string path_text = resolved.string();
  // A replaced character would store a path that names no folder, or the
  // same text for two folders.
  if (!base::is_valid_utf8(path_text)) {
    return std::unexpected(
        CatalogError::other(fmt::format("folder path is not valid UTF-8: {}", base::utf8_lossy(path_text))));
  }
  auto meta = read_file_metadata(resolved, true);
  // A failed metadata read and an entry that is not a directory give the same error.
  if (!meta || !meta->is_dir()) return std::unexpected(CatalogError::other(fmt::format("not a folder: {}", path_text)));

  // Without an identified volume, or without a uuid on it, the folder goes straight to the insert
  // by path below.
  if (auto volume = identify_volume(resolved, roots); volume && volume->fs_uuid) {
    // Taken from the file system's root: the folder reached through a bind
    // mount is the folder already catalogued through its own mount.
    auto existing = find_on_same_disk(db, *volume->fs_uuid, volume->path_on_volume);
    if (!existing) return std::unexpected(existing.error());
    if (*existing != 0) {
      // The path <> ?1 condition leaves the row unchanged when the folder is reached again through
      // the same text.
      auto update = db.prepare("UPDATE sources SET path = ?1 WHERE id = ?2 AND path <> ?1");
      if (!update) return std::unexpected(update.error());
      update->bind(1, path_text).bind(2, *existing);
      if (auto done = update->run(); !done) return std::unexpected(done.error());
      // Both branches register the volume with the resolved path before returning the source.
      if (auto done = register_source_volume(db, *existing, resolved, roots); !done) return std::unexpected(done.error());
      return get_source(db, *existing);
    }
  }

  // For the root the file name is empty, so "/" gets "/" itself as its label.
  std::string label = resolved.filename().string();
  if (label.empty()) label = path_text;
  // If the insert is ignored, the select below reads back the row that already holds this path
  // with owner_id 0. Adding a catalogued folder again therefore returns that existing source.
  auto insert = db.prepare("INSERT OR IGNORE INTO sources (path, label, added_at) VALUES (?1, ?2, ?3)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, path_text).bind(2, label).bind(3, unix_time_secs());
  if (auto done = insert->run(); !done) return std::unexpected(done.error());
  // The row is read back by path rather than by last insert id, because an ignored insert creates
  // no new id.
  auto select = db.prepare("SELECT id FROM sources WHERE owner_id = 0 AND path = ?1");
  if (!select) return std::unexpected(select.error());
  select->bind(1, path_text);
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CatalogError::db(0, fmt::format("the source row of {} cannot be read back", path_text)));
  auto id = select->get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  if (auto done = register_source_volume(db, *id, resolved, roots); !done) return std::unexpected(done.error());
  // get_source reads the row together with its file counts.
  return get_source(db, *id);
}

}  // namespace morvane::catalog

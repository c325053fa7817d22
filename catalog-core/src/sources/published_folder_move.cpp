// Re-rooting a published folder whose directory moved. Two own folders can
// never share a path, and a label that was only the old directory's name
// follows the directory; a label the user chose stays.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/sources/source.h"

namespace morvane::catalog {
namespace {

// The last component of a path text, ignoring trailing separators; none for
// the root.
std::optional<std::string> last_component(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  auto slash = text.rfind('/');
  std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace

CatalogResult<Source> move_published_folder(Database& db, std::int64_t source_id,
                                            const std::filesystem::path& new_path, const VolumeRoots& roots) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(new_path, ec);
  if (ec) {
    return std::unexpected(
        CatalogError::io(ec.value(), base::utf8_lossy(new_path.string()) + ": " + ec.message()));
  }
  const std::string path_text = resolved.string();
  struct stat st{};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(CatalogError::other("not a folder: " + base::utf8_lossy(path_text)));
  }
  // Folder paths are stored as text: a path that is not UTF-8 could only be
  // stored altered, and the folder would then never be found again.
  if (!base::is_valid_utf8(path_text)) {
    return std::unexpected(
        CatalogError::other("the folder path is not valid UTF-8: " + base::utf8_lossy(path_text)));
  }

  auto current = get_source(db, source_id);
  if (!current) return std::unexpected(current.error());

  auto taken = db.prepare("SELECT id FROM sources WHERE owner_id = 0 AND path = ?1 AND id <> ?2");
  if (!taken) return std::unexpected(taken.error());
  taken->bind(1, path_text).bind(2, source_id);
  auto other = taken->step();
  if (!other) return std::unexpected(other.error());
  if (*other) return std::unexpected(CatalogError::other(path_text + " is already a published folder"));

  std::string label = current->label;
  auto old_name = last_component(current->path);
  if (old_name && *old_name == current->label) label = last_component(path_text).value_or(path_text);

  auto update = db.prepare("UPDATE sources SET path = ?1, label = ?2 WHERE id = ?3");
  if (!update) return std::unexpected(update.error());
  update->bind(1, path_text).bind(2, label).bind(3, source_id);
  if (auto r = update->run(); !r) return std::unexpected(r.error());

  if (auto r = register_source_volume(db, source_id, resolved, roots); !r) return std::unexpected(r.error());
  if (auto r = record_location_event(db, source_id, "", "root_moved", std::nullopt, std::nullopt, std::nullopt,
                                     unix_time_secs());
      !r) {
    return std::unexpected(r.error());
  }
  return get_source(db, source_id);
}

}  // namespace morvane::catalog

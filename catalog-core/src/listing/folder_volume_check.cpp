// The folder volume check: stored volume facts against the volume that now
// holds the folder's path. Volumes on fixed system locations of internal
// disks are trusted without looking.
#include "morvane/catalog/listing/folder_volume_check.h"

#include <fmt/format.h>

namespace morvane::catalog {

// Besides the fixed Unix and macOS locations, a C drive counts with any trailing slashes or
// backslashes: "C:\\" and "c:/" give true, while "D:/" gives false.
bool is_fixed_system_mount_point(std::string_view mount_point) {
  if (mount_point == "/" || mount_point == "/var" || mount_point == "/usr" || mount_point == "/home" ||
      mount_point == "/System/Volumes/Data") {
    return true;
  }
  std::string_view trimmed = mount_point;
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.remove_suffix(1);
  return trimmed.size() == 2 && trimmed[1] == ':' && (trimmed[0] == 'C' || trimmed[0] == 'c');
}

namespace {

// Paths are compared component by component, and trailing empty components are ignored, so
// "/mnt/disk/" equals "/mnt/disk".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    // A trailing separator shows up as an empty last component.
    if (*ia != *ib) return false;
  }
  auto rest_empty = [](auto it, auto end) {
    for (; it != end; ++it) {
      if (!it->empty()) return false;
    }
    return true;
  };
  return rest_empty(ia, a.end()) && rest_empty(ib, b.end());
}

}  // namespace

// Returns success when the folder is on its stored volume or no check applies; otherwise it
// returns an error saying the folder is treated as offline. A source that is not local, or has no
// volume row, is not checked.
CatalogResult<void> check_folder_volume(Database& db, std::int64_t source_id, const std::filesystem::path& folder,
                                        const VolumeIdentifier& identify) {
  auto stmt = db.prepare(
      "SELECT v.fs_uuid, v.kind, v.mount_point FROM sources s JOIN volume v ON v.id = s.volume_id "
      "WHERE s.id = ?1 AND s.kind = 'local'");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  auto fs_uuid = stmt->get<std::optional<std::string>>(0);
  auto kind = stmt->get<std::optional<std::string>>(1);
  auto mount_point = stmt->get<std::optional<std::string>>(2);
  if (!fs_uuid) return std::unexpected(fs_uuid.error());
  if (!kind) return std::unexpected(kind.error());
  if (!mount_point) return std::unexpected(mount_point.error());

  const std::string kind_text = kind->value_or("");
  const bool movable = kind_text == "network" || kind_text == "optical" || kind_text == "removable";
  const bool fixed = mount_point->has_value() && !(*mount_point)->empty() && is_fixed_system_mount_point(**mount_point);
  // Volumes that are not network, optical or removable and sit on a fixed system mount point are
  // accepted without asking the system.
  if (!movable && fixed) return {};

  const std::optional<VolumeInfo> now = identify ? identify(folder) : identify_volume(folder);
  const std::string folder_text = folder.string();
  // The mount point is compared only when the volume can be identified now and a mount point is
  // stored.
  if (now && mount_point->has_value() && !same_path(now->mount_point, **mount_point)) {
    return std::unexpected(CatalogError::other(fmt::format(
        "the disk of {} is not mounted (expected at {}); the folder is treated as offline", folder_text, **mount_point)));
  }
  // Without a stored file system id, a matching or unknown mount point is enough.
  if (!fs_uuid->has_value()) return {};
  if (!now || !now->fs_uuid) {
    return std::unexpected(CatalogError::other(
        fmt::format("the disk holding {} cannot be identified; the folder is treated as offline", folder_text)));
  }
  if (*now->fs_uuid == **fs_uuid) return {};
  return std::unexpected(CatalogError::other(
      fmt::format("another disk is mounted at {} (expected volume {}, found {}); the folder is treated as offline",
                  folder_text, **fs_uuid, *now->fs_uuid)));
}

}  // namespace morvane::catalog

// Before a scan touches a folder: is the disk now holding the folder's path
// the one on which the folder was catalogued? Mount points of removable,
// optical and network volumes change, and another disk mounted at the same
// place would otherwise make every catalogued file look missing or changed.
// A failed check treats the folder as offline and changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

using VolumeIdentifier = std::function<std::optional<VolumeInfo>(const std::filesystem::path&)>;

// Nothing when the folder may be scanned; Db when the catalogue cannot be
// read; Other with a sentence ending "the folder is treated as offline".
// `identify` defaults to identify_volume.
CatalogResult<void> check_folder_volume(Database& db, std::int64_t source_id, const std::filesystem::path& folder,
                                        const VolumeIdentifier& identify = {});

// Mount points that never move: "/", "/var", "/usr", "/home",
// "/System/Volumes/Data", and a C: drive root.
bool is_fixed_system_mount_point(std::string_view mount_point);

}  // namespace morvane::catalog

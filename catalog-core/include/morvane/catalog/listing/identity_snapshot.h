// The stored snapshot of the file-system identities a folder listing saw:
// one `fs_object_identity` row per catalogued file (the object it was last
// seen as) and one `fs_dir_identity` row per directory of the folder (its
// object, to recognise renamed directories, and its modification time, which
// polling compares). Both tables are local tracking state, never synced.
//
// A refresh runs in one transaction: readers see the old snapshot or the new
// one. Unchanged file rows are not rewritten (they keep their seen_at); a
// file whose identity was not observed keeps its stored row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/listing/listing_types.h"

namespace morvane::catalog {

// "source:<id>", the volume identity under which a folder's objects are kept.
std::string folder_volume_identity(std::int64_t source_id);

struct IdentityRefresh {
  bool keeps_object_ids = false;
  std::int64_t source_id = 0;
  std::string volume_identity;
  const FileIdentityMap* file_identities = nullptr;
  // Absent for a listing of the whole folder.
  const std::optional<std::vector<ListingScope>>* scopes = nullptr;
  const std::vector<ListedDirectory>* directories = nullptr;
  const std::vector<std::string>* unlisted_directories = nullptr;
};

// Rewrites the folder's snapshot from one listing. The caller holds the
// catalogue writer lock. On failure nothing of the call stays written.
CatalogResult<void> refresh_object_identities(Database& db, const IdentityRefresh& refresh);
// The same from a listing outcome.
CatalogResult<void> refresh_object_identities(Database& db, std::int64_t source_id, const ListingOutcome& listing);

// True when `path` equals `dir` or lies below it ("dir/..."); "" holds every
// path.
bool rel_path_within(std::string_view path, std::string_view dir);

}  // namespace morvane::catalog

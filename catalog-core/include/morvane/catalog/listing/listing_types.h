// What a folder listing learns besides its files: the directories it visited,
// the file-system identities it observed, the scopes of a partial listing,
// the catalogue's rows as the listing compares them, and the outcome that the
// walk hands to the reconciliation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morvane/catalog/database/database.h"
#include "morvane/catalog/listing/listed_file.h"

namespace morvane::catalog {

// One directory the listing visited (the folder root has rel_dir "").
struct ListedDirectory {
  std::string rel_dir;
  std::optional<Blob> object_id;  // only on volumes that keep object ids
  std::optional<Blob> guard;
  std::optional<std::int64_t> mtime_ms;
};

// A file's identity as the listing saw it.
struct ObservedFileIdentity {
  Blob object_id;
  std::optional<Blob> guard;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;

  friend bool operator==(const ObservedFileIdentity&, const ObservedFileIdentity&) = default;
};
using FileIdentityMap = std::unordered_map<std::string, ObservedFileIdentity>;

// One scope of a partial listing ('' is the whole folder).
struct ListingScope {
  std::string rel_dir;
  bool recursive = false;
};

// The catalogue's row of one path of the folder.
struct KnownFile {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string availability;  // "local" or "cloud_only"
  bool missing = false;
};
using KnownFiles = std::unordered_map<std::string, KnownFile>;

// What the listing hands to the reconciliation.
struct ListingOutcome {
  // New paths that may be moved files; addressed by index.
  std::vector<ListedFile> new_files;
  // Rows of the folder whose path was not listed (and that no listing error
  // may explain), plus rows already marked missing.
  std::vector<std::int64_t> unseen_ids;
  std::unordered_set<std::int64_t> already_missing;
  std::vector<ListedDirectory> directories;
  std::vector<std::string> unlisted_directories;
  // Absent for a listing of the whole folder.
  std::optional<std::vector<ListingScope>> scopes;
  bool identities_available = false;  // the volume keeps object ids
  FileIdentityMap file_identities;    // filled only when identities_available
};

}  // namespace morvane::catalog

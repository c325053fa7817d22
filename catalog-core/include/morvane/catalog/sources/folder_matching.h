// Whether a folder on disk (the candidate) is a catalogued folder that
// vanished from its path, and on what proof. Never changes the catalogue.
//
// Proofs, strongest first: the same file-system object as the recorded root
// (inode and birth time; never the device number, so a disk that comes back
// as another device still proves its folders); the folder's first-level
// names are there; sampled files have their catalogued sizes and, for up to
// three of them, their catalogued bytes. Strict mode (change tracking) wants
// both the names and the samples, and treats a differing identity on a file
// system with stable ids as decisive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/volumes/object_identity.h"
#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

enum class FolderMatch {
  ObjectId,            // "object_id"
  Directory,           // "directory": names only (never strict)
  Sample,              // "sample": sampled files only (never strict)
  DirectoryAndSample,  // "directory_and_sample"
};

// The proof's name as shown and logged.
std::string_view folder_match_name(FolderMatch match);

// Share of the catalogued first-level names that must be present.
inline constexpr double kFolderNamesShare = 0.9;
// At most this many present files are sampled, spread evenly by id.
inline constexpr std::int64_t kFolderSampleSize = 32;
// At most this many sampled files are hashed.
inline constexpr int kFolderHashedFiles = 3;
// Share of sampled files that must match.
inline constexpr double kFolderSampleShare = 0.75;

// No match is nullopt. Only database failures are errors: every file-system
// failure is an answer (no match, a failed test or a non-matching sample).
// An expected identity without a guard is ignored.
CatalogResult<std::optional<FolderMatch>> match_folder_candidate(Database& db, std::int64_t folder_id,
                                                                 const std::filesystem::path& candidate,
                                                                 const std::optional<ObjectIdentity>& expected,
                                                                 bool strict, const VolumeRoots& roots = {});

}  // namespace morvane::catalog

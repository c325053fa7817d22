// Which new paths of a folder listing are catalogued files that moved: inside
// the folder (their row follows them) or from another of the agent's local
// folders. Three kinds of evidence are tried in order, each on what the
// earlier ones left unpaired, and a pair is made only when it is unique on
// both sides:
//   directory  the file lies under a renamed directory, at the same place
//              below it, with equal size and modification time, and at least
//              90 % of the files that were directly in the old directory
//              reappeared that way;
//   object_id  the file-system identity (object id and guard) is that of
//              exactly one candidate (hard links therefore match nothing);
//   exact      same size and BLAKE3 digest; a file modified while it is read
//              gives no digest.
// The matcher reads no table and writes none; it never fails.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/sources/folder_moves.h"
#include "morvane/catalog/listing/listed_file.h"
#include "morvane/catalog/scan_control/scan_control.h"

namespace morvane::catalog {

// A catalogue row offered as a possible old place of a new path.
struct MoveCandidate {
  std::int64_t file_id = 0;
  std::int64_t source_id = 0;
  std::string rel_path;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  // Present only while the row's hash is current.
  std::optional<ContentDigest> digest;
  // From the row's stored identity, when it has one.
  std::optional<Blob> object_id;
  std::optional<Blob> guard;
  std::optional<std::int64_t> identity_size;
  std::optional<std::int64_t> identity_mtime_ms;

  // The stored identity counts only when it was observed at the row's
  // current size and modification time and carries a guard.
  bool has_usable_identity() const;
};

struct MoveMatch {
  std::size_t candidate = 0;  // index into this folder's candidates
  std::size_t new_index = 0;  // index into the new paths
  MoveReason reason = MoveReason::Exact;
};

struct CrossFolderMatch {
  std::size_t candidate = 0;  // index into the other folders' candidates
  std::size_t new_index = 0;
};

struct RelocationOutcome {
  std::vector<MoveMatch> within;        // directory, then object_id, then exact
  std::vector<CrossFolderMatch> between;
  // Every new path hashed here that was unchanged after hashing.
  std::map<std::size_t, ContentDigest> digests;
  std::uint64_t read_to_match = 0;  // new paths set out to hash
};

// Renamed directories: current rel_dir -> the rel_dir it had.
using DirectoryMoves = std::map<std::string, std::string>;

// (stage word, done, total)
using StageProgress = std::function<void(std::string_view, std::uint64_t, std::optional<std::uint64_t>)>;

struct MatchProgress {
  StageProgress stage;    // may be empty
  std::uint64_t counter = 0;  // files hashed so far; the caller's, starts at 0
  PauseFlag pause;        // hashing waits while set
  // Reads a new path's bytes; hash_file_blake3 when empty (tests replace it).
  std::function<CatalogResult<FileDigest>(const std::filesystem::path&)> hasher;
};

RelocationOutcome match_moved_files(const std::vector<ListedFile>& new_files,
                                    const std::vector<MoveCandidate>& candidates,
                                    const std::vector<MoveCandidate>& other_folder_candidates,
                                    const DirectoryMoves& directory_moves, bool identities_available,
                                    MatchProgress& progress, const std::atomic<bool>& cancel);

// The directory part of a rel_path ("" for a file in the root).
std::string_view parent_rel_dir(std::string_view rel_path);

}  // namespace morvane::catalog

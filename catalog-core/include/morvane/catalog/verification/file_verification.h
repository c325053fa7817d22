// One catalogued file outside a scan: where it is (resolve_file_path) and
// whether its bytes are still those the catalogue recorded
// (verify_file_content).
//
// A rel_path is resolved from an open descriptor of the folder root, one
// component at a time with O_NOFOLLOW, so no link anywhere on the way (nor
// one swapped in between the check and a later open or delete) can lead
// outside the folder. Only "/" separates components: "\" and ":" are
// ordinary name characters; empty, "." and ".." components, absolute paths
// and NUL bytes are refused. Neither service writes to the catalogue; both
// are plain blocking functions that many threads may run at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/base/integrity/integrity_state.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

// What the caller expects to find.
struct ExpectedFile {
  std::optional<Blob> digest;  // BLAKE3 is 32 bytes; anything else never verifies
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

// The result of a check, and the refusal of a resolution. Refusals before
// the file was measured carry no size, time or digest.
struct FileCheckOutcome {
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime_ms;
  std::string message;  // empty for verified
  std::optional<ContentDigest> digest;
  base::IntegrityState state = base::IntegrityState::Unreadable;

  friend bool operator==(const FileCheckOutcome&, const FileCheckOutcome&) = default;
};

// A regular file inside a folder, reached without following any link. Holds
// the open descriptor of the file's own directory, so that later opens and
// deletions act on this very directory entry (openat/unlinkat with the leaf
// name) whatever happens to the path's text meanwhile.
class ResolvedFile {
 public:
  ResolvedFile(std::filesystem::path path, base::UniqueFd directory, std::string leaf, struct stat metadata)
      : path_(std::move(path)), directory_(std::move(directory)), leaf_(std::move(leaf)), metadata_(metadata) {}

  // The root with every component of the rel_path appended.
  const std::filesystem::path& path() const { return path_; }
  // An O_PATH descriptor of the directory holding the file.
  int directory_fd() const { return directory_.get(); }
  const std::string& leaf_name() const { return leaf_; }
  // The file's own status, read without following links.
  const struct stat& metadata() const { return metadata_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(metadata_.st_size); }
  // Last modification, milliseconds since 1970.
  std::int64_t mtime_ms() const;

  // Opens the file for reading (O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC). Io error
  // when it cannot be opened, is no longer a regular file, or is no longer
  // the file that was resolved (another file renamed over it).
  CatalogResult<base::UniqueFd> open_for_reading() const;

 private:
  std::filesystem::path path_;
  base::UniqueFd directory_;
  std::string leaf_;
  struct stat metadata_;
};

// The root with every component of the rel_path appended, touching no file;
// "empty path" for an empty rel_path, "not a path inside the folder: " and
// the rel_path for an empty, ".", ".." or NUL-holding component.
std::expected<std::filesystem::path, std::string> join_inside_folder(const std::filesystem::path& root,
                                                                    std::string_view rel_path);

// A local regular file inside `root`, or the reason it cannot be used:
// offline (the root is not a reachable directory), missing (no such file),
// unreadable (bad rel_path, a link on the way, a directory or other
// non-regular file, or an error reading its status).
std::expected<ResolvedFile, FileCheckOutcome> resolve_file_path(const std::filesystem::path& root,
                                                                std::string_view rel_path);

// Re-reads one file and compares it with what the caller expects. Never
// fails otherwise: every problem is an outcome. A missing expected digest or
// a size mismatch is decided without reading the file. `between_blocks` runs
// before each block is read (callers pass none; tests change the file there).
FileCheckOutcome verify_file_content(const std::filesystem::path& root, std::string_view rel_path,
                                     const ExpectedFile& expected, HashProgressFn between_blocks = nullptr,
                                     void* context = nullptr);

}  // namespace morvane::catalog

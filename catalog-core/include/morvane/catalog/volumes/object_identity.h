// The identity by which a moved file or folder is recognised, and fresh
// metadata of the entries a directory walk lists.
//
// object_id: the inode number as 8 little-endian bytes, then 8 zero bytes
// (16 bytes, the width of the stored column). guard: the birth time from
// statx as whole milliseconds since 1970, unsigned 64-bit little-endian, only
// when the file system reports a birth time (STATX_BTIME in the answer's mask)
// and it is not before 1970; absent otherwise. Both are stored and compared
// byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

struct ObjectIdentity {
  Blob object_id;             // 16 bytes
  std::optional<Blob> guard;  // 8 bytes
};

// The identity of the object at `path` itself (a link is read as itself), or
// nullopt when it cannot be read. Never an error.
std::optional<ObjectIdentity> read_object_identity(const std::filesystem::path& path);
// The same for `name` relative to an open folder descriptor.
std::optional<ObjectIdentity> read_object_identity_at(int dir_fd, const char* name);

// The bytes for given values (for callers that already hold a statx answer).
Blob object_id_bytes(std::uint64_t inode);
std::optional<Blob> guard_bytes(bool has_btime, std::int64_t btime_secs, std::uint32_t btime_nsec);

// What a directory walk needs of an entry's status.
struct FileMetadata {
  std::uint32_t mode = 0;  // st_mode bits
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::int64_t> btime_ms;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  bool is_dir() const;
  bool is_regular() const;
  bool is_symlink() const;
};

// Status of a path, following a final link or not; nullopt on failure.
std::optional<FileMetadata> read_file_metadata(const std::filesystem::path& path, bool follow_links);

// One entry as a directory walk lists it.
struct WalkEntry {
  std::filesystem::path path;
  bool is_dir = false;
  bool is_symlink = false;
  bool follow_links = false;
  std::optional<FileMetadata> listed;  // recorded when the entry was listed
};

// A folder that is not a link is read afresh without following links; any
// other entry is read afresh following links when the walk follows them, and
// otherwise keeps the metadata recorded at listing time. Failure: nullopt.
std::optional<FileMetadata> walk_entry_metadata(const WalkEntry& entry);

}  // namespace morvane::catalog

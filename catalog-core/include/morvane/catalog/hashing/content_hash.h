// Content identity: the BLAKE3 digest (default unkeyed mode, 32 bytes) of a
// file's bytes, with the number of bytes hashed. The official C
// implementation picks its widest vector path once per process; the digest
// never depends on that choice.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

using ContentDigest = std::array<std::uint8_t, 32>;

struct FileDigest {
  ContentDigest digest{};
  // Bytes read up to end of file (the catalogue's size column comes from the
  // file's metadata; a file that changed while it was read differs here).
  std::uint64_t size = 0;
};

// Called before every block read, with the caller's context: the scan's
// readers pass a pause gate here so a paused scan stops between blocks.
using HashProgressFn = void (*)(void* context);

// Each block read is at most this many bytes (one buffer per call).
inline constexpr std::size_t kHashBlockBytes = 1048576;

// Streams the file through BLAKE3 in blocks of up to 1 MiB. Before the file
// is opened and before every block: progress(context) when given, then
// check_cancelled. Failures: Other "operation cancelled"; Io when the file
// cannot be opened, is not a regular file (a directory, a FIFO, a device)
// or a read fails. A read that reports a broken pipe ends the data.
CatalogResult<FileDigest> hash_file_blake3(const std::filesystem::path& path, HashProgressFn progress = nullptr,
                                           void* context = nullptr);

// The same for a file the caller has already opened (from its current offset
// to end of file, or to `max_bytes` read when that comes first), so a file
// reached through a resolved folder descriptor is hashed without being
// looked up by path again. `name` only appears in error texts. The
// descriptor stays the caller's.
CatalogResult<FileDigest> hash_open_file_blake3(int fd, std::string_view name, HashProgressFn progress = nullptr,
                                                void* context = nullptr,
                                                std::uint64_t max_bytes = UINT64_MAX);

// The digest of bytes already in memory; equal to hash_file_blake3 of a file
// holding them.
ContentDigest blake3_digest(std::span<const std::uint8_t> bytes);

}  // namespace morvane::catalog

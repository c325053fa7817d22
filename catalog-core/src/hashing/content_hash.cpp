// Streaming BLAKE3 of a file: one zero-filled 1 MiB buffer per call, one
// read per block, the progress hook and the cancellation check before each
// block, so a cancel or pause takes effect within one block.
#include "morvane/catalog/hashing/content_hash.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

namespace {

CatalogError io_error(std::string_view name, int err) {
  return CatalogError::io(err, fmt::format("{}: {}", name, std::strerror(err)));
}

}  // namespace

CatalogResult<FileDigest> hash_file_blake3(const std::filesystem::path& path, HashProgressFn progress,
                                           void* context) {
  if (auto ok = check_cancelled(); !ok) return std::unexpected(ok.error());
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::unexpected(io_error(path.string(), errno));
  return hash_open_file_blake3(file.get(), path.string(), progress, context);
}

CatalogResult<FileDigest> hash_open_file_blake3(int fd, std::string_view name, HashProgressFn progress,
                                                void* context, std::uint64_t max_bytes) {
  // Only regular files have content to hash: a FIFO would read as empty, a
  // device without end.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(name, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(CatalogError::io(EINVAL, fmt::format("{}: not a regular file", name)));
  }

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kHashBlockBytes]());
  std::uint64_t total = 0;
  while (total < max_bytes) {
    if (progress != nullptr) progress(context);
    if (auto ok = check_cancelled(); !ok) return std::unexpected(ok.error());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlockBytes, max_bytes - total));
    ssize_t n;
    do {
      n = ::read(fd, buffer.get(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EPIPE) break;
      return std::unexpected(io_error(name, errno));
    }
    if (n == 0) break;
    blake3_hasher_update(&hasher, buffer.get(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  FileDigest out;
  blake3_hasher_finalize(&hasher, out.digest.data(), out.digest.size());
  out.size = total;
  return out;
}

ContentDigest blake3_digest(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  ContentDigest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace morvane::catalog

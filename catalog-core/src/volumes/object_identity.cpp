// Object identities and entry metadata through statx.
#include "morvane/catalog/volumes/object_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace morvane::catalog {

namespace {

// Reads inode numbers, birth times and basic stats with statx and turns them into catalog values.
// The inode becomes a 16-byte object id. The birth time in milliseconds becomes an 8-byte guard.
// Both are little-endian. FileMetadata takes mode, size, times and device. No statx call here
// triggers an automount, and identity reads never follow a final symlink.
void put_le64(Blob& out, std::uint64_t v) {
  // Least significant byte first, so 0x0102 gives 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::optional<ObjectIdentity> identity_from(const struct statx& sx) {
  // Without an inode in the mask there is no identity at all. A missing birth time only leaves the
  // guard empty.
  if ((sx.stx_mask & STATX_INO) == 0) return std::nullopt;
  ObjectIdentity id;
  id.object_id = object_id_bytes(sx.stx_ino);
  id.guard = guard_bytes((sx.stx_mask & STATX_BTIME) != 0, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return id;
}

FileMetadata metadata_from(const struct statx& sx) {
  FileMetadata m;
  m.mode = sx.stx_mode;
  m.size = sx.stx_size;
  // Milliseconds are seconds * 1000 plus whole milliseconds of the nanoseconds. For example, 12 s
  // and 345678901 ns give 12345.
  m.mtime_ms = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1000 + sx.stx_mtime.tv_nsec / 1'000'000;
  if (sx.stx_mask & STATX_BTIME) {
    m.btime_ms = static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1'000'000;
  }
  m.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  m.ino = sx.stx_ino;
  return m;
}

}  // namespace

Blob object_id_bytes(std::uint64_t inode) {
  Blob out;
  out.reserve(16);
  put_le64(out, inode);
  // Pads with zeros, so bytes 8 to 15 are always zero.
  out.resize(16, 0);
  return out;
}

std::optional<Blob> guard_bytes(bool has_btime, std::int64_t btime_secs, std::uint32_t btime_nsec) {
  // A birth time before 1970 is treated like a missing one.
  if (!has_btime || btime_secs < 0) return std::nullopt;
  Blob out;
  out.reserve(8);
  put_le64(out, static_cast<std::uint64_t>(btime_secs) * 1000 + btime_nsec / 1'000'000);
  return out;
}

std::optional<ObjectIdentity> read_object_identity_at(int dir_fd, const char* name) {
  struct statx sx {};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO | STATX_BTIME, &sx) != 0) {
    return std::nullopt;
  }
  return identity_from(sx);
}

std::optional<ObjectIdentity> read_object_identity(const std::filesystem::path& path) {
  return read_object_identity_at(AT_FDCWD, path.c_str());
}

bool FileMetadata::is_dir() const { return S_ISDIR(mode); }
bool FileMetadata::is_regular() const { return S_ISREG(mode); }
bool FileMetadata::is_symlink() const { return S_ISLNK(mode); }

std::optional<FileMetadata> read_file_metadata(const std::filesystem::path& path, bool follow_links) {
  struct statx sx {};
  int flags = AT_NO_AUTOMOUNT | (follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  return metadata_from(sx);
}

std::optional<FileMetadata> walk_entry_metadata(const WalkEntry& entry) {
  // A real directory is stat'ed again without following links. An entry that follows links is
  // stat'ed through them. Anything else reuses the metadata already gathered while listing.
  if (entry.is_dir && !entry.is_symlink) return read_file_metadata(entry.path, false);
  if (entry.follow_links) return read_file_metadata(entry.path, true);
  return entry.listed;
}

}  // namespace morvane::catalog

// Copying a file's cached images onto another file row. Copies are best
// effort: a missing or unreadable cache file only means the image is made
// again later. Only regular files are copied, opened without following
// links, so a link planted in the cache cannot pull other files into it;
// each copy is written beside its final name and renamed over it, so a
// reader sees the old image or the new one, never a part.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/sources/folder_moves.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::catalog {
namespace {

bool is_regular_file_itself(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies `from` (a regular file, never followed through a link) to `to`,
// replacing what is there. False on any failure; no partial file remains.
bool copy_cache_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return false;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  std::string temp = (to.parent_path() / (".copy-" + to.filename().string() + "-XXXXXX")).string();
  base::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out.valid()) return false;
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!base::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  ok = ok && ::fchmod(out.get(), 0644) == 0;
  ok = out.close().has_value() && ok;
  // Replacing is intended: the new uuid's cache file, if any, is stale.
  ok = ok && ::rename(temp.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

CatalogResult<void> copy_thumbnail(Database& db, const std::filesystem::path& thumbnail_folder,
                                   std::int64_t old_file_id, std::string_view old_uuid, std::int64_t new_file_id,
                                   std::string_view new_uuid, std::int64_t size, std::int64_t mtime_ms,
                                   std::int64_t now) {
  auto old_thumb = db.prepare("SELECT kind, blob_key, bytes FROM thumbnails WHERE file_id = ?1");
  if (!old_thumb) return std::unexpected(old_thumb.error());
  old_thumb->bind(1, old_file_id);
  auto found = old_thumb->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  auto kind = old_thumb->get<std::string>(0);
  auto blob_key = old_thumb->get<std::string>(1);
  auto bytes = old_thumb->get<std::int64_t>(2);
  if (!kind) return std::unexpected(kind.error());
  if (!blob_key) return std::unexpected(blob_key.error());
  if (!bytes) return std::unexpected(bytes.error());

  auto has_new = db.prepare("SELECT EXISTS (SELECT 1 FROM thumbnails WHERE file_id = ?1)");
  if (!has_new) return std::unexpected(has_new.error());
  has_new->bind(1, new_file_id);
  if (auto r = has_new->step(); !r) return std::unexpected(r.error());
  auto exists = has_new->get<bool>(0);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};

  const auto old_paths = thumbnail_cache_paths(thumbnail_folder, old_uuid);
  const auto new_paths = thumbnail_cache_paths(thumbnail_folder, new_uuid);
  std::optional<std::string> new_key;
  for (std::size_t i = 0; i < old_paths.size() && i < new_paths.size(); ++i) {
    const auto& from = old_paths[i];
    const auto& to = new_paths[i];
    if (!is_regular_file_itself(from)) continue;
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    if (!copy_cache_file(from, to)) continue;
    if (blob_key_text(thumbnail_folder, from) == *blob_key) new_key = blob_key_text(thumbnail_folder, to);
  }
  // The thumbnail's own file was missing or could not be copied: the copied
  // previews stay, but no row may point at an image that is not there.
  if (!new_key) return {};

  auto insert = db.prepare(
      "INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, new_file_id)
      .bind(2, *kind)
      .bind(3, *new_key)
      .bind(4, *bytes)
      .bind(5, size)
      .bind(6, mtime_ms)
      .bind(7, now);
  return insert->run();
}

}  // namespace morvane::catalog

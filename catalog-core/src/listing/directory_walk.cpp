// The directory walk: a depth-first walk over directory descriptors (a
// directory before its contents, entries in the order the file system gives
// them, links below the root never followed, mount points crossed), the
// per-file decision against the folder's rows, batch writes, and the hand-off
// to the reconciliation.
#include "morvane/catalog/listing/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_set>

#include "morvane/base/time/clock.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/listing/listing_reconciliation.h"
#include "morvane/catalog/volumes/object_identity.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

namespace {

constexpr std::array<std::string_view, 32> kPhotoExtensions = {
    "jpg", "jpeg", "jpe", "png", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif", "avif", "dng", "cr2", "cr3", "crw",
    "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2", "raf", "pef", "srw", "3fr", "erf", "kdc", "mrw", "x3f", "raw"};
constexpr std::array<std::string_view, 13> kVideoExtensions = {"webm", "m2ts", "mpeg", "mov", "mp4", "m4v", "avi",
                                                               "mkv",  "3gp",  "3g2",  "mts", "mpg", "wmv"};

bool contains(auto const& list, std::string_view word) {
  for (auto w : list) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

std::optional<MediaName> classify_media_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = base::ascii_lower(name.substr(dot + 1));
  if (contains(kPhotoExtensions, ext)) return MediaName{std::move(ext), false};
  if (contains(kVideoExtensions, ext)) return MediaName{std::move(ext), true};
  return std::nullopt;
}

bool is_skipped_directory_name(std::string_view name) {
  return name.starts_with('.') || name == "@eaDir" || name == "__MACOSX" || name == "$RECYCLE.BIN" ||
         name == "System Volume Information";
}

std::optional<std::string> relative_path_text(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    const std::string part = p->string();
    if (part.empty()) continue;
    if (!base::is_valid_utf8(part)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

namespace {

struct Stat {
  struct statx sx {};
  bool is_dir() const { return S_ISDIR(sx.stx_mode); }
  bool is_link() const { return S_ISLNK(sx.stx_mode); }
  bool is_regular() const { return S_ISREG(sx.stx_mode); }
  std::optional<std::int64_t> mtime_ms() const {
    if (sx.stx_mtime.tv_sec < 0) return std::nullopt;
    return sx.stx_mtime.tv_sec * 1000 + sx.stx_mtime.tv_nsec / 1000000;
  }
  Blob object_id() const { return object_id_bytes(sx.stx_ino); }
  std::optional<Blob> guard() const {
    return guard_bytes((sx.stx_mask & STATX_BTIME) != 0, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
};

// Metadata of `name` in `dir_fd` itself (a link is read as the link). Only
// the inode is touched: the entry is never opened.
std::optional<Stat> stat_at(int dir_fd, const char* name, int& err) {
  Stat s;
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &s.sx) != 0) {
    err = errno;
    return std::nullopt;
  }
  return s;
}

std::string display(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

struct Walk {
  Walk(Database& db_, std::int64_t source_id_, const std::filesystem::path& root_, const ScanOptions& options_,
       const std::atomic<bool>& cancel_, FolderScanProgress& progress_,
       std::chrono::steady_clock::time_point& last_progress_, FolderScanSummary& summary_, ProgressSender& sender_)
      : db(db_), source_id(source_id_), root(root_), options(options_), cancel(cancel_), progress(progress_),
        last_progress(last_progress_), summary(summary_), sender(sender_) {}

  Database& db;
  std::int64_t source_id;
  const std::filesystem::path& root;
  const ScanOptions& options;
  const std::atomic<bool>& cancel;
  FolderScanProgress& progress;
  std::chrono::steady_clock::time_point& last_progress;
  FolderScanSummary& summary;
  ProgressSender& sender;

  KnownFiles known;
  std::set<std::int64_t> candidate_sizes;
  bool stable_ids = false;
  bool fat = false;
  std::optional<std::pair<dev_t, ino_t>> thumbnail_dir;

  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> unreadable;
  std::vector<std::string> unlisted;
  std::vector<ListedDirectory> directories;
  FileIdentityMap identities;
  std::vector<ListedFile> batch;
  std::vector<std::pair<std::int64_t, ListedFile>> shifts;
  std::vector<ListedFile> new_files;
  std::vector<std::int64_t> to_restore;
  std::uint64_t items = 0;
  bool stopped = false;
  std::optional<CatalogError> failure;

  void count_error() {
    ++progress.errors;
    ++summary.walk_errors;
  }

  void walk_error(const std::filesystem::path& path, std::string_view message) {
    record_listing_skip(options.item_sink, "walk", display(path), message);
    count_error();
  }

  ListedDirectory listed_dir(std::string rel_dir, const std::optional<Stat>& s) const {
    ListedDirectory d;
    d.rel_dir = std::move(rel_dir);
    if (s) {
      if (stable_ids) {
        d.object_id = s->object_id();
        d.guard = s->guard();
      }
      d.mtime_ms = s->mtime_ms();
    }
    return d;
  }

  // Cancel and pause checks for one walked item; false when the walk stops.
  bool next_item() {
    if (cancel.load()) return false;
    ++summary.walk_entries;
    if (++items % 256 == 0 && options.pause) {
      wait_while_paused(*options.pause, cancel);
      if (cancel.load()) return false;
    }
    return true;
  }

  void file_entry(int dir_fd, const char* name, const std::string& rel_dir, const std::filesystem::path& path) {
    ++summary.files_seen;
    auto media = classify_media_name(name);
    if (!media) {
      ++summary.ignored_files;
      return;
    }
    if (!base::is_valid_utf8(name)) {
      walk_error(path, "the file name is not valid UTF-8; the file is not catalogued");
      return;
    }
    const std::string rel = rel_dir.empty() ? std::string(name) : rel_dir + "/" + name;
    int err = 0;
    auto s = stat_at(dir_fd, name, err);
    if (!s) {
      record_listing_skip(options.item_sink, "stat", display(path), std::strerror(err));
      count_error();
      unreadable.insert(rel);
      return;
    }
    if (!s->is_regular()) {
      // A FIFO, socket or device with a media name is not a picture.
      ++summary.ignored_files;
      return;
    }
    auto mtime = s->mtime_ms();
    if (!mtime) {
      record_listing_skip(options.item_sink, "stat", display(path), "second time provided was later than self");
      count_error();
      unreadable.insert(rel);
      return;
    }
    ListedFile file;
    file.rel_path = rel;
    file.name = name;
    file.ext = std::move(media->ext);
    file.is_video = media->is_video;
    file.size = static_cast<std::int64_t>(s->sx.stx_size);
    file.mtime_ms = *mtime;
    file.path = path;
    file.object_id = s->object_id();
    file.guard = s->guard();
    listed(std::move(file));
  }

  void listed(ListedFile file) {
    ++summary.found;
    ++progress.found;
    if (file.size > 0) {
      summary.found_bytes = saturating_add(summary.found_bytes, static_cast<std::uint64_t>(file.size));
      progress.found_bytes = saturating_add(progress.found_bytes, static_cast<std::uint64_t>(file.size));
    }
    ++(file.is_video ? progress.videos : progress.photos);
    seen.insert(file.rel_path);
    if (stable_ids && file.object_id) {
      identities[file.rel_path] = ObservedFileIdentity{*file.object_id, file.guard, file.size, file.mtime_ms};
    }
    auto row = known.find(file.rel_path);
    if (row != known.end()) {
      const KnownFile& k = row->second;
      if (fat && !k.missing && is_tolerated_mtime_shift(k, file)) {
        shifts.emplace_back(k.id, std::move(file));
      } else if (listing_entry_changed(k, file)) {
        file.is_new = false;
        batch.push_back(std::move(file));
      } else {
        if (k.missing) to_restore.push_back(k.id);
        ++summary.unchanged;
      }
    } else if (candidate_sizes.contains(file.size)) {
      file.is_new = true;
      new_files.push_back(std::move(file));
    } else {
      file.is_new = true;
      batch.push_back(std::move(file));
    }
    if (batch.size() >= kListingBatchSize) {
      if (auto done = apply_listing_batch(db, source_id, batch, options.writer_lock, progress, summary, cancel); !done) {
        failure = done.error();
        return;
      }
    }
    if (throttle_100ms(last_progress)) sender.send_progress(progress);
  }

  // Lists one directory (already open as `dir_fd`, owned here) and descends.
  void directory(int dir_fd, const std::string& rel_dir, const std::filesystem::path& dir_path) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(dir_fd);
      walk_error(dir_path, std::strerror(err));
      unlisted.push_back(rel_dir);
      return;
    }
    while (!stopped && !failure) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) {
          // A directory listed only in part would make its other rows look
          // missing.
          walk_error(dir_path, std::strerror(errno));
          unlisted.push_back(rel_dir);
        }
        break;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (!next_item()) {
        stopped = true;
        break;
      }
      const std::filesystem::path path = dir_path / name;
      unsigned char type = entry->d_type;
      std::optional<Stat> s;
      int err = 0;
      if (type == DT_UNKNOWN) {
        s = stat_at(::dirfd(dir), name, err);
        if (!s) {
          // Without its type the entry may be a directory: keep its rows.
          walk_error(path, std::strerror(err));
          if (base::is_valid_utf8(name)) {
            const std::string rel = rel_dir.empty() ? std::string(name) : rel_dir + "/" + name;
            unlisted.push_back(rel);
          }
          continue;
        }
        type = s->is_dir() ? DT_DIR : s->is_link() ? DT_LNK : DT_REG;
      }
      if (type == DT_LNK) {
        record_listing_skip(options.item_sink, "link", display(path), "symbolic link or Windows reparse point skipped");
        ++summary.links_skipped;
        continue;
      }
      if (type != DT_DIR) {
        file_entry(::dirfd(dir), name, rel_dir, path);
        continue;
      }
      subdirectory(::dirfd(dir), name, rel_dir, path, s);
    }
    ::closedir(dir);
  }

  void subdirectory(int parent_fd, const char* name, const std::string& rel_dir, const std::filesystem::path& path,
                    std::optional<Stat> s) {
    int err = 0;
    if (!s) s = stat_at(parent_fd, name, err);
    if (thumbnail_dir && s && s->sx.stx_dev_major == major(thumbnail_dir->first) &&
        s->sx.stx_dev_minor == minor(thumbnail_dir->first) && s->sx.stx_ino == thumbnail_dir->second) {
      record_listing_skip(options.item_sink, "cache", display(path), "thumbnail cache inside the scan root skipped");
      ++summary.directories_skipped;
      return;
    }
    if (is_skipped_directory_name(name)) {
      ++summary.directories_skipped;
      return;
    }
    if (!base::is_valid_utf8(name)) {
      // No row can lie below it: every stored path is text.
      walk_error(path, "the folder name is not valid UTF-8; the folder is not listed");
      return;
    }
    const std::string rel = rel_dir.empty() ? std::string(name) : rel_dir + "/" + name;
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      const int open_err = errno;
      walk_error(path, std::strerror(open_err));
      if (open_err == ELOOP || open_err == ENOTDIR) {
        unreadable.insert(rel);  // replaced by a link or a file meanwhile
      } else {
        unlisted.push_back(rel);
      }
      return;
    }
    directories.push_back(listed_dir(rel, s));
    directory(fd, rel, path);
  }
};

CatalogResult<std::set<std::int64_t>> load_candidate_sizes(Database& db, std::int64_t source_id, const KnownFiles& known) {
  std::set<std::int64_t> sizes;
  for (const auto& [rel, row] : known) sizes.insert(row.size);
  auto stmt = db.prepare(
      "SELECT DISTINCT f.size FROM files f JOIN sources s ON s.id = f.source_id WHERE f.source_id <> ?1 AND "
      "f.owner_id = 0 AND s.owner_id = 0 AND s.kind = 'local' AND f.missing_at IS NOT NULL AND f.content_id IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto size = stmt->get<std::int64_t>(0);
    if (!size) return std::unexpected(size.error());
    sizes.insert(*size);
  }
  return sizes;
}

}  // namespace

CatalogResult<void> walk_folder(Database& db, std::int64_t source_id, const std::filesystem::path& root,
                                const ScanOptions& options, const std::atomic<bool>& cancel,
                                FolderScanProgress& progress, std::chrono::steady_clock::time_point& last_progress,
                                FolderScanSummary& summary, ProgressSender& sender, const ListingHooks& hooks) {
  progress.phase = ScanPhase::Walking;
  sender.send_progress(progress);
  Walk w(db, source_id, root, options, cancel, progress, last_progress, summary, sender);
  auto known = load_listed_files(db, source_id);
  if (!known) return std::unexpected(known.error());
  w.known = std::move(*known);
  auto sizes = load_candidate_sizes(db, source_id, w.known);
  if (!sizes) return std::unexpected(sizes.error());
  w.candidate_sizes = std::move(*sizes);

  auto fs_name = hooks.fs_name ? hooks.fs_name(root) : volume_identity_for_path(root);
  w.stable_ids = file_system_keeps_object_ids(fs_name);
  w.fat = fs_name && is_fat_file_system_name(*fs_name);

  if (options.thumbnail_folder) {
    struct stat st {};
    if (::stat(options.thumbnail_folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      w.thumbnail_dir = std::pair{st.st_dev, st.st_ino};
    }
  }

  {
    int err = 0;
    auto root_stat = stat_at(AT_FDCWD, root.c_str(), err);
    if (root_stat) w.directories.push_back(w.listed_dir("", root_stat));
  }
  // The root itself is followed when it is a link.
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (root_fd < 0) {
    const std::string message = std::strerror(errno);
    ++summary.walk_entries;
    w.walk_error(root, message);
    return std::unexpected(CatalogError::other(fmt::format("folder cannot be listed: {}: {}", display(root), message)));
  }
  ++summary.walk_entries;  // the root is the walk's first item
  w.directory(root_fd, "", root);
  if (w.failure) return std::unexpected(*w.failure);
  // A failure to read the root's own entries is a failure of the listing.
  if (std::find(w.unlisted.begin(), w.unlisted.end(), std::string()) != w.unlisted.end()) {
    return std::unexpected(CatalogError::other(fmt::format("folder cannot be listed: {}: {}", display(root),
                                                           "the folder's entries cannot be read")));
  }

  auto refused = accept_mtime_shifts(db, std::move(w.shifts), options.writer_lock, summary, cancel);
  if (!refused) return std::unexpected(refused.error());
  for (auto& file : *refused) w.batch.push_back(std::move(file));
  if (auto done = apply_listing_batch(db, source_id, w.batch, options.writer_lock, progress, summary, cancel); !done) {
    return done;
  }
  if (!w.to_restore.empty()) {
    if (auto done = restore_files(db, w.to_restore, options.writer_lock, cancel); !done) return done;
    summary.restored = w.to_restore.size();
  }
  progress.unchanged = summary.unchanged;
  summary.added = progress.new_files;
  summary.updated = progress.changed;
  if (cancel.load()) return {};

  summary.unlistable_directories = w.unlisted.size();
  ListingOutcome outcome;
  outcome.new_files = std::move(w.new_files);
  auto missing = collect_missing_file_ids(w.known, w.seen, w.unreadable, w.unlisted);
  outcome.unseen_ids = std::move(missing.unseen_ids);
  outcome.already_missing = std::move(missing.already_missing);
  outcome.directories = std::move(w.directories);
  outcome.unlisted_directories = std::move(w.unlisted);
  outcome.identities_available = w.stable_ids;
  outcome.file_identities = std::move(w.identities);

  ReconcileReporting reporting;
  reporting.progress = &progress;
  reporting.publish = [&sender](const FolderScanProgress& p) { sender.send_progress(p); };
  reporting.summary = &summary;
  auto reconciled = reconcile_new_and_missing(db, source_id, outcome, options, reporting, cancel);
  if (!reconciled) return std::unexpected(reconciled.error());
  if (*reconciled) {
    if (auto done = touch_source(options.writer_lock, cancel, db, source_id, std::max<std::int64_t>(base::unix_time_secs(), 0));
        !done) {
      return done;
    }
    sender.send_progress(progress);
  }
  return {};
}

}  // namespace morvane::catalog

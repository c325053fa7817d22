// The listings' directory-reading loop (see the header).
#include "morvane/catalog/listing/tree_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/listing/listing_batch.h"
#include "morvane/catalog/volumes/object_identity.h"

namespace morvane::catalog {

// Times before the epoch give nullopt. tv_sec 2 with tv_nsec 345678901 gives 2345.
std::optional<std::int64_t> EntryStat::mtime_ms() const {
  if (sx.stx_mtime.tv_sec < 0) return std::nullopt;
  return sx.stx_mtime.tv_sec * 1000 + sx.stx_mtime.tv_nsec / 1000000;
}

// Built from the inode number alone.
Blob EntryStat::object_id() const { return object_id_bytes(sx.stx_ino); }

std::optional<Blob> EntryStat::guard() const {
  // Passes whether statx actually returned a birth time, so a missing one is not read as zero.
  return guard_bytes((sx.stx_mask & STATX_BTIME) != 0, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
}

std::expected<EntryStat, int> stat_entry_at(int dir_fd, const char* name) {
  EntryStat s;
  // Only the inode is touched: the entry is never opened, and an automount
  // point is not triggered.
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &s.sx) != 0) {
    return std::unexpected(errno);
  }
  return s;
}

// Uses `stat`, which follows a symlink. A missing path, a failing stat or a non-directory gives
// nullopt.
std::optional<DirectoryIdentity> directory_identity(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  struct stat st {};
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirectoryIdentity{st.st_dev, st.st_ino};
}

// ("", "a") gives "a", and ("x/y", "a") gives "x/y/a".
std::string join_rel(std::string_view rel_dir, std::string_view name) {
  std::string rel;
  rel.reserve(rel_dir.size() + 1 + name.size());
  if (!rel_dir.empty()) {
    rel += rel_dir;
    rel += '/';
  }
  rel += name;
  return rel;
}

// Without a stat only the path is set; the object id and guard also need `with_identity`.
ListedDirectory listed_directory(std::string rel_dir, const std::optional<EntryStat>& stat, bool with_identity) {
  ListedDirectory d;
  d.rel_dir = std::move(rel_dir);
  if (stat) {
    if (with_identity) {
      d.object_id = stat->object_id();
      d.guard = stat->guard();
    }
    d.mtime_ms = stat->mtime_ms();
  }
  return d;
}

// The mtime comes from the caller rather than from `stat`; the size is the statx size cast to
// signed.
ListedFile listed_file(const WalkedFile& entry, std::string rel, MediaName media, const EntryStat& stat,
                       std::int64_t mtime_ms) {
  ListedFile file;
  file.rel_path = std::move(rel);
  file.name = entry.name;
  file.ext = std::move(media.ext);
  file.is_video = media.is_video;
  file.size = static_cast<std::int64_t>(stat.sx.stx_size);
  file.mtime_ms = mtime_ms;
  file.path = entry.path;
  file.object_id = stat.object_id();
  file.guard = stat.guard();
  return file;
}

namespace {

std::string display(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Walks depth first by recursing through `subdirectory`. Once `stopped_` is set, every open `list`
// loop exits as it unwinds.
class Lister {
 public:
  Lister(const TreeWalkRules& rules, TreeWalkVisitor& visitor) : rules_(rules), visitor_(visitor) {}

  bool stopped() const { return stopped_; }

  // Lists one open directory and descends.
  void list(base::UniqueFd dir_fd, const std::string& rel_dir, const std::filesystem::path& dir_path) {
    // `fdopendir` takes the descriptor only on success; on failure `dir_fd` still owns and closes
    // it.
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd.get()));
    if (!dir) {
      visitor_.walk_error(dir_path, std::strerror(errno));
      visitor_.unlisted(rel_dir);
      return;
    }
    (void)dir_fd.release();  // the stream closes it from here on
    while (!stopped_) {
      // `readdir` returns null both at the end and on error; only errno tells them apart.
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) {
          // A directory listed only in part would make its other rows look
          // missing.
          visitor_.walk_error(dir_path, std::strerror(errno));
          visitor_.unlisted(rel_dir);
        }
        break;
      }
      const char* name = entry->d_name;
      // "." and ".." are skipped before `next_entry`, so they never count against the visitor.
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (!visitor_.next_entry()) {
        stopped_ = true;
        break;
      }
      one_entry(::dirfd(dir.get()), name, entry->d_type, rel_dir, dir_path / name);
    }
  }

 private:
  void one_entry(int dir_fd, const char* name, unsigned char type, const std::string& rel_dir,
                 const std::filesystem::path& path) {
    std::optional<EntryStat> stat;
    // A stat is read when `d_type` is unknown or the rules ask for one; otherwise `stat` stays
    // empty.
    if (type == DT_UNKNOWN || rules_.stat_every_entry) {
      auto read = stat_entry_at(dir_fd, name);
      if (!read) {
        // Without its type the entry may be a directory: keep its rows.
        visitor_.walk_error(path, std::strerror(read.error()));
        // Only a valid UTF-8 name can form the relative path that `unlisted` reports.
        if (base::is_valid_utf8(name)) visitor_.unlisted(join_rel(rel_dir, name));
        return;
      }
      stat = *read;
      // Anything that is neither a directory nor a link is treated as a regular file.
      type = stat->is_dir() ? DT_DIR : stat->is_link() ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) {
      record_listing_skip(rules_.item_sink, "link", display(path), "symbolic link or Windows reparse point skipped");
      ++rules_.summary.links_skipped;
      return;
    }
    if (type != DT_DIR) {
      visitor_.file(WalkedFile{dir_fd, name, rel_dir, path, stat});
      return;
    }
    subdirectory(dir_fd, name, rel_dir, path, std::move(stat));
  }

  // Matches inode and device major/minor; with no stat or no thumbnail identity it never matches.
  bool is_thumbnail_folder(const std::optional<EntryStat>& stat) const {
    const auto& thumbnails = rules_.thumbnail_folder;
    return thumbnails && stat && stat->sx.stx_ino == thumbnails->ino &&
           stat->sx.stx_dev_major == major(thumbnails->dev) && stat->sx.stx_dev_minor == minor(thumbnails->dev);
  }

  void subdirectory(int parent_fd, const char* name, const std::string& rel_dir, const std::filesystem::path& path,
                    std::optional<EntryStat> stat) {
    if (!stat) {
      // Unreadable metadata only costs the directory its recorded identity.
      if (auto read = stat_entry_at(parent_fd, name)) stat = *read;
    }
    // Skipped folders count in the summary, while a non-UTF-8 name only reports an error.
    if (is_thumbnail_folder(stat)) {
      if (rules_.report_thumbnail_folder) {
        record_listing_skip(rules_.item_sink, "cache", display(path), "thumbnail cache inside the scan root skipped");
      }
      ++rules_.summary.directories_skipped;
      return;
    }
    if (is_skipped_directory_name(name)) {
      ++rules_.summary.directories_skipped;
      return;
    }
    if (!base::is_valid_utf8(name)) {
      visitor_.walk_error(path, "the folder name is not valid UTF-8; the folder is not listed");
      return;
    }
    const std::string rel = join_rel(rel_dir, name);
    // The visitor can refuse descent before the directory is opened.
    if (!visitor_.enter_directory(rel, stat)) return;
    // `O_NOFOLLOW` and `O_DIRECTORY` make a directory swapped for a link or file fail with ELOOP
    // or ENOTDIR.
    base::UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
      const int err = errno;
      visitor_.walk_error(path, std::strerror(err));
      if (err == ELOOP || err == ENOTDIR) {
        visitor_.unreadable(rel);  // replaced by a link or a file meanwhile
      } else if (err != ENOENT || !rules_.gone_directory_unseen) {
        visitor_.unlisted(rel);
      }
      return;
    }
    visitor_.directory_opened(rel, stat);
    list(std::move(fd), rel, path);
  }

  const TreeWalkRules& rules_;
  TreeWalkVisitor& visitor_;
  bool stopped_ = false;
};

}  // namespace

bool walk_tree(base::UniqueFd dir_fd, const std::string& rel_dir, const std::filesystem::path& dir_path,
               const TreeWalkRules& rules, TreeWalkVisitor& visitor) {
  Lister lister(rules, visitor);
  lister.list(std::move(dir_fd), rel_dir, dir_path);
  // Returns false only when the visitor stopped the walk; errors alone still return true.
  return !lister.stopped();
}

}  // namespace morvane::catalog

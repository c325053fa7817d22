// The one directory-reading loop of the listings: the full walk of a folder
// and the rescan of dirty directories both list through it.
//
// The walker reads an open directory entry by entry, learns an entry's
// metadata with statx relative to that directory's descriptor (a link is read
// as the link, nothing is opened), skips links, the thumbnail folder and the
// directories no scan enters, refuses directory names that are not valid
// UTF-8 (no row can lie below them: every stored path is text), and opens
// subdirectories relative to their parent without following links. What a
// file means, which directories are entered, what is counted and when the
// walk stops are the caller's, through its visitor and rules.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/folder_scan/folder_scan_progress.h"
#include "morvane/catalog/listing/directory_walk.h"
#include "morvane/catalog/listing/listed_file.h"
#include "morvane/catalog/listing/listing_types.h"
#include "morvane/catalog/processing/processing_context.h"

namespace morvane::catalog {

// An entry's metadata as statx answered.
struct EntryStat {
  struct statx sx {};

  bool is_dir() const { return S_ISDIR(sx.stx_mode); }
  bool is_link() const { return S_ISLNK(sx.stx_mode); }
  bool is_regular() const { return S_ISREG(sx.stx_mode); }
  // None for a time before 1970.
  std::optional<std::int64_t> mtime_ms() const;
  Blob object_id() const;
  std::optional<Blob> guard() const;
};

// `name` in `dir_fd` itself (AT_FDCWD with a whole path for a walk's first
// directory); the errno when statx fails.
std::expected<EntryStat, int> stat_entry_at(int dir_fd, const char* name);

// A directory told by device and inode, as the thumbnail folder is known.
struct DirectoryIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};
// The identity of `folder` when it names a directory now.
std::optional<DirectoryIdentity> directory_identity(const std::optional<std::filesystem::path>& folder);

// "dir/name", or the name alone in the folder root.
std::string join_rel(std::string_view rel_dir, std::string_view name);

// A visited directory's record; its identity only when the volume keeps
// stable ones.
ListedDirectory listed_directory(std::string rel_dir, const std::optional<EntryStat>& stat, bool with_identity);

// An entry that is neither a directory nor a link, as the walker hands it on.
struct WalkedFile {
  int dir_fd = -1;  // its open directory: read it relative to this
  const char* name = nullptr;
  const std::string& rel_dir;
  const std::filesystem::path& path;
  const std::optional<EntryStat>& stat;  // when the walker has read it already
};

// A listed media file at `rel` from its entry, metadata and modification time.
ListedFile listed_file(const WalkedFile& entry, std::string rel, MediaName media, const EntryStat& stat,
                       std::int64_t mtime_ms);

class TreeWalkVisitor {
 public:
  virtual ~TreeWalkVisitor() = default;
  // Before each entry (cancellation, pauses, progress); false stops the walk.
  virtual bool next_entry() = 0;
  // A path the walk could not read, with the reason; the walk goes on.
  virtual void walk_error(const std::filesystem::path& path, std::string_view message) = 0;
  // A directory not listed, or listed only in part: its rows must be kept.
  virtual void unlisted(const std::string& rel) = 0;
  // A directory entry replaced by a file or a link meanwhile: its own row
  // must be kept.
  virtual void unreadable(const std::string& rel) = 0;
  virtual void file(const WalkedFile& entry) = 0;
  // A subdirectory that no rule skips; false keeps the walk out of it.
  virtual bool enter_directory(const std::string& rel, const std::optional<EntryStat>& stat) = 0;
  // An entered subdirectory, open for listing.
  virtual void directory_opened(const std::string& /*rel*/, const std::optional<EntryStat>& /*stat*/) {}
};

struct TreeWalkRules {
  const FileErrorSink& item_sink;  // "link" and "cache" item events
  FolderScanSummary& summary;      // links and directories skipped
  std::optional<DirectoryIdentity> thumbnail_folder;
  // Read every entry's metadata. Otherwise only entries whose type the
  // directory does not give and subdirectories are read, and the visitor
  // reads the files it wants.
  bool stat_every_entry = false;
  // Name the skipped thumbnail folder in the item sink.
  bool report_thumbnail_folder = false;
  // A subdirectory gone before it could be opened is not shielded, so its
  // rows can be matched as moved or found missing.
  bool gone_directory_unseen = false;
};

// Lists the open directory `dir_fd` as `rel_dir` at
// `dir_path`, depth first, in the order the file system gives, descending
// into the subdirectories the visitor enters. An entry whose metadata
// cannot be read may be a directory: it is reported and left unlisted.
// False when the visitor stopped the walk.
bool walk_tree(base::UniqueFd dir_fd, const std::string& rel_dir, const std::filesystem::path& dir_path,
               const TreeWalkRules& rules, TreeWalkVisitor& visitor);

}  // namespace morvane::catalog

// The directory walk: the tree walker from the root (a directory before its
// contents, entries in the order the file system gives them, links below the
// root never followed, mount points crossed), the per-file decision against
// the folder's rows, batch writes, and the hand-off to the reconciliation.
#include "morvane/catalog/listing/directory_walk.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/listing/listing_reconciliation.h"
#include "morvane/catalog/listing/tree_walker.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

namespace {

// Extensions are compared after ASCII lowercasing, so each list holds lowercase words only; any
// name not found in either list is ignored by the walk.
constexpr std::array<std::string_view, 32> kPhotoExtensions = {
    "jpg", "jpeg", "jpe", "png", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif", "avif", "dng", "cr2", "cr3", "crw",
    "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2", "raf", "pef", "srw", "3fr", "erf", "kdc", "mrw", "x3f", "raw"};
constexpr std::array<std::string_view, 13> kVideoExtensions = {"webm", "m2ts", "mpeg", "mov", "mp4", "m4v", "avi",
                                                               "mkv",  "3gp",  "3g2",  "mts", "mpg", "wmv"};

// A linear search, which is enough for lists of a few dozen short words.
bool contains(auto const& list, std::string_view word) {
  for (auto w : list) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

// Only the text after the last dot is used, lowercased. For example "IMG_01.JPG" gives "jpg" and a
// photo, "clip.MOV" gives "mov" with the flag set for video, and "a.tar.gz" gives "gz" and
// nullopt. Hidden names, names without a dot and names ending in a dot are rejected.
std::optional<MediaName> classify_media_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = base::ascii_lower(name.substr(dot + 1));
  if (contains(kPhotoExtensions, ext)) return MediaName{std::move(ext), false};
  if (contains(kVideoExtensions, ext)) return MediaName{std::move(ext), true};
  return std::nullopt;
}

// Any dot-prefixed name, as well as a few fixed system and archive folder names, is skipped.
bool is_skipped_directory_name(std::string_view name) {
  return name.starts_with('.') || name == "@eaDir" || name == "__MACOSX" || name == "$RECYCLE.BIN" ||
         name == "System Volume Information";
}

// Matches the root's components against the start of the path and joins the rest with '/'. With
// root "/a/b/" and path "/a/b/c/d.jpg" the result is "c/d.jpg"; the root itself gives "". Returns
// nullopt when the path is not under the root or any remaining component is not valid UTF-8.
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

std::string display(const std::filesystem::path& p) { return base::utf8_lossy(p.string()); }

// The full walk's side of the tree walker: every directory is entered, every
// entry counts toward pauses, and listed files are compared with the
// folder's rows and written in batches as the walk goes.
struct Walk final : TreeWalkVisitor {
  // Every member refers to an object owned by walk_folder, so counters and progress change in
  // place while the walk runs and the Walk must not outlive that call.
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

  // The folder's stored rows, loaded before the walk; each row met by the walk gets its seen flag
  // set, and the rows are then handed to collect_missing_file_ids.
  FolderRows known;
  // Sizes a new path may share with a moved file, sorted; read at the first
  // path without a row, so an unchanged listing never reads them.
  std::optional<std::vector<std::int64_t>> candidate_sizes;
  // Both flags are set by walk_folder from the file system name before the walk starts.
  bool stable_ids = false;
  bool fat = false;

  // Files whose stat failed, handed to the missing-file collection together with the known rows.
  std::unordered_set<std::string> unreadable_paths;
  // Directories whose entries could not be read; an empty string stands for the root, which
  // walk_folder treats as a failed listing.
  std::vector<std::string> unlisted_dirs;
  std::vector<ListedDirectory> directories;
  FileIdentityMap identities;
  // New and changed files waiting to be written; flushed once it reaches kListingBatchSize and
  // once more after the walk.
  std::vector<ListedFile> batch;
  // Row id and listed file for each time-shifted match; judged after the walk by
  // accept_mtime_shifts, and refused ones join the batch.
  std::vector<std::pair<std::int64_t, ListedFile>> shifts;
  // New paths whose size matches a candidate size; held for the reconciliation instead of being
  // written by the batch.
  std::vector<ListedFile> new_files;
  // Ids of rows compared as Returning, restored after the walk.
  std::vector<std::int64_t> to_restore;
  std::uint64_t items = 0;
  // The first error met inside a visitor callback; once set, next_entry stops the walk and
  // walk_folder returns it.
  std::optional<CatalogError> failure;

  void count_error() {
    ++progress.errors;
    ++summary.walk_errors;
  }

  void walk_error(const std::filesystem::path& path, std::string_view message) override {
    record_listing_skip(options.item_sink, "walk", display(path), message);
    count_error();
  }

  void unlisted(const std::string& rel) override { unlisted_dirs.push_back(rel); }
  void unreadable(const std::string& rel) override { unreadable_paths.insert(rel); }

  // Failure, cancel and pause checks for one walked item; false when the
  // walk stops.
  bool next_entry() override {
    if (failure || cancel.load()) return false;
    ++summary.walk_entries;
    // The pause hook is checked on every 256th item, so on items 256, 512, and so on; a cancel
    // during the wait stops the walk.
    if (++items % 256 == 0 && options.pause) {
      wait_while_paused(*options.pause, cancel);
      if (cancel.load()) return false;
    }
    return true;
  }

  // The full walk enters every directory the walker offers.
  bool enter_directory(const std::string&, const std::optional<EntryStat>&) override { return true; }

  void directory_opened(const std::string& rel, const std::optional<EntryStat>& stat) override {
    // Rows for every opened directory; the root's row is added by walk_folder before the walk
    // starts.
    directories.push_back(listed_directory(rel, stat, stable_ids));
  }

  // The checks run in order: the name first, so files that are not media are never stat'ed, then
  // UTF-8, stat, regular-file check and mtime.
  void file(const WalkedFile& entry) override {
    ++summary.files_seen;
    auto media = classify_media_name(entry.name);
    if (!media) {
      ++summary.ignored_files;
      return;
    }
    if (!base::is_valid_utf8(entry.name)) {
      walk_error(entry.path, "the file name is not valid UTF-8; the file is not catalogued");
      return;
    }
    std::string rel = join_rel(entry.rel_dir, entry.name);
    // The walker's stat is used when it has one; otherwise the entry is stat'ed relative to its
    // directory's descriptor, with errno as the error.
    auto s = entry.stat ? std::expected<EntryStat, int>(*entry.stat) : stat_entry_at(entry.dir_fd, entry.name);
    if (!s) {
      record_listing_skip(options.item_sink, "stat", display(entry.path), std::strerror(s.error()));
      count_error();
      unreadable_paths.insert(std::move(rel));
      return;
    }
    if (!s->is_regular()) {
      // A FIFO, socket or device with a media name is not a picture.
      ++summary.ignored_files;
      return;
    }
    // When no millisecond mtime can be derived, the file is handled like a failed stat: logged,
    // counted as an error and kept as unreadable.
    auto mtime = s->mtime_ms();
    if (!mtime) {
      record_listing_skip(options.item_sink, "stat", display(entry.path), "second time provided was later than self");
      count_error();
      unreadable_paths.insert(std::move(rel));
      return;
    }
    listed(listed_file(entry, std::move(rel), std::move(*media), *s, *mtime));
  }

  CatalogResult<bool> is_candidate_size(std::int64_t size);

  // Counts the file, queues its identity when needed, then routes it by comparison with its stored
  // row, or by size when it has no row.
  void listed(ListedFile file) {
    ++summary.found;
    ++progress.found;
    if (file.size > 0) {
      // Only positive sizes are added, with saturation so the byte totals stop at the maximum
      // instead of wrapping.
      summary.found_bytes = saturating_add(summary.found_bytes, static_cast<std::uint64_t>(file.size));
      progress.found_bytes = saturating_add(progress.found_bytes, static_cast<std::uint64_t>(file.size));
    }
    ++(file.is_video ? progress.videos : progress.photos);
    FolderRows::Row* row = known.find(file.rel_path);
    // Only what the snapshot does not hold yet goes to its refresh.
    if (stable_ids && file.object_id && (row == nullptr || !row->identity || !row->identity->matches(file))) {
      identities[file.rel_path] = ObservedFileIdentity{*file.object_id, file.guard, file.size, file.mtime_ms};
    }
    if (row != nullptr) {
      row->seen = true;
      const KnownFile k = row->known();
      // The fat flag is passed to the comparison so it can use the file system's own time rules.
      switch (compare_with_row(k, file, fat)) {
        case RowComparison::TimeShifted: shifts.emplace_back(k.id, std::move(file)); break;
        case RowComparison::Changed:
          file.is_new = false;
          batch.push_back(std::move(file));
          break;
        // A Returning row is queued for restore and then, by the fallthrough, also counted as
        // unchanged.
        case RowComparison::Returning: to_restore.push_back(k.id); [[fallthrough]];
        case RowComparison::Unchanged: ++summary.unchanged; break;
      }
    } else if (auto candidate = is_candidate_size(file.size); !candidate) {
      failure = candidate.error();
      return;
    } else if (*candidate) {
      file.is_new = true;
      new_files.push_back(std::move(file));
    } else {
      file.is_new = true;
      batch.push_back(std::move(file));
    }
    // The batch is written while the walk goes so it never grows much beyond kListingBatchSize
    // entries.
    if (batch.size() >= kListingBatchSize) {
      if (auto done = apply_listing_batch(db, source_id, batch, options.writer_lock, progress, summary, cancel); !done) {
        failure = done.error();
        return;
      }
    }
    // Progress is sent at most once every 100 ms.
    if (throttle_100ms(last_progress)) sender.send_progress(progress);
  }
};

// Sizes of this folder's own rows plus the distinct sizes of files in other local sources, with
// owner 0 on both file and source, that are marked missing and have a content. The list is sorted
// and deduplicated for binary_search: own sizes {10, 20, 20} with other sizes {20, 30} give {10,
// 20, 30}.
CatalogResult<std::vector<std::int64_t>> load_candidate_sizes(Database& db, std::int64_t source_id,
                                                              const FolderRows& known) {
  std::vector<std::int64_t> sizes;
  sizes.reserve(known.size());
  known.for_each([&](std::string_view, const FolderRows::Row& row) { sizes.push_back(row.size); });
  auto stmt = db.prepare(
      "SELECT DISTINCT f.size FROM files f JOIN sources s ON s.id = f.source_id WHERE f.source_id <> ?1 AND "
      "f.owner_id = 0 AND s.owner_id = 0 AND s.kind = 'local' AND f.missing_at IS NOT NULL AND f.content_id IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  auto read = for_each_row(*stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto size = row.get<std::int64_t>(0);
    if (!size) return std::unexpected(size.error());
    sizes.push_back(*size);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

// Loads the sizes once, on first use, and reuses them for every later new path.
CatalogResult<bool> Walk::is_candidate_size(std::int64_t size) {
  if (!candidate_sizes) {
    auto sizes = load_candidate_sizes(db, source_id, known);
    if (!sizes) return std::unexpected(sizes.error());
    candidate_sizes = std::move(*sizes);
  }
  return std::binary_search(candidate_sizes->begin(), candidate_sizes->end(), size);
}

}  // namespace

// Sets up the Walk, loads the folder's rows, opens and walks the root, then writes shifts, the
// last batch and restores. Unless cancelled, it hands new and unseen files to the reconciliation
// and touches the source when that reconciliation reports true.
CatalogResult<void> walk_folder(Database& db, std::int64_t source_id, const std::filesystem::path& root,
                                const ScanOptions& options, const std::atomic<bool>& cancel,
                                FolderScanProgress& progress, std::chrono::steady_clock::time_point& last_progress,
                                FolderScanSummary& summary, ProgressSender& sender, const ListingHooks& hooks) {
  progress.phase = ScanPhase::Walking;
  sender.send_progress(progress);
  Walk w(db, source_id, root, options, cancel, progress, last_progress, summary, sender);
  // A fs_name hook, when set, replaces the volume lookup; the name decides both stable object ids
  // and the FAT time rules.
  auto fs_name = hooks.fs_name ? hooks.fs_name(root) : volume_identity_for_path(root);
  w.stable_ids = file_system_keeps_object_ids(fs_name);
  // FAT rules apply only when a file system name was found.
  w.fat = fs_name && is_fat_file_system_name(*fs_name);

  auto known = load_folder_rows(db, source_id, w.stable_ids);
  if (!known) return std::unexpected(known.error());
  w.known = std::move(*known);

  // The root gets a directory row with rel_dir ""; when its stat fails it simply has no row.
  if (auto root_stat = stat_entry_at(AT_FDCWD, root.c_str())) {
    w.directories.push_back(listed_directory("", *root_stat, w.stable_ids));
  }
  // The root itself is followed when it is a link.
  base::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  // A root that cannot be opened counts as one walked item and one walk error, and fails the whole
  // listing.
  if (!root_fd.valid()) {
    const std::string message = std::strerror(errno);
    ++summary.walk_entries;
    w.walk_error(root, message);
    return std::unexpected(CatalogError::other(fmt::format("folder cannot be listed: {}: {}", display(root), message)));
  }
  ++summary.walk_entries;  // the root is the walk's first item
  // The thumbnail folder's identity is given to the walker, which reports it when met.
  const TreeWalkRules rules{.item_sink = options.item_sink,
                            .summary = summary,
                            .thumbnail_folder = directory_identity(options.thumbnail_folder),
                            .report_thumbnail_folder = true};
  walk_tree(std::move(root_fd), "", root, rules, w);
  if (w.failure) return std::unexpected(*w.failure);
  // A failure to read the root's own entries is a failure of the listing.
  if (std::find(w.unlisted_dirs.begin(), w.unlisted_dirs.end(), std::string()) != w.unlisted_dirs.end()) {
    return std::unexpected(CatalogError::other(fmt::format("folder cannot be listed: {}: {}", display(root),
                                                           "the folder's entries cannot be read")));
  }

  // Shifts that accept_mtime_shifts refuses are written as ordinary changes with the final batch.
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
  // A cancelled walk keeps the counts written so far but skips reconciliation, so nothing is
  // marked missing from a partial listing.
  if (cancel.load()) return {};

  summary.unlistable_directories = w.unlisted_dirs.size();
  ListingOutcome outcome;
  outcome.new_files = std::move(w.new_files);
  // Rows not seen by the walk become unseen or already-missing ids, with unreadable paths and
  // unlisted directories passed along.
  auto missing = collect_missing_file_ids(w.known, w.unreadable_paths, w.unlisted_dirs);
  outcome.unseen_ids = std::move(missing.unseen_ids);
  outcome.already_missing = std::move(missing.already_missing);
  outcome.directories = std::move(w.directories);
  outcome.unlisted_directories = std::move(w.unlisted_dirs);
  outcome.identities_available = w.stable_ids;
  outcome.file_identities = std::move(w.identities);

  ReconcileReporting reporting;
  reporting.progress = &progress;
  reporting.publish = [&sender](const FolderScanProgress& p) { sender.send_progress(p); };
  reporting.summary = &summary;
  auto reconciled = reconcile_new_and_missing(db, source_id, outcome, options, reporting, cancel);
  if (!reconciled) return std::unexpected(reconciled.error());
  // The source is touched and progress sent only when the reconciliation returns true.
  if (*reconciled) {
    if (auto done = touch_source(options.writer_lock, cancel, db, source_id, unix_time_secs());
        !done) {
      return done;
    }
    sender.send_progress(progress);
  }
  return {};
}

}  // namespace morvane::catalog

// The targeted reconcile of dirty directory scopes. Rows are written in the
// order accepted time shifts, listing batch, restorations, reconciliation,
// written-file resets, each step in its own transactions under the writer
// lock, so a cancelled or failed rescan keeps the steps before it.
//
// A scope directory that is gone (no such file, or a file or link in its
// place) makes its rows unseen, so the reconciliation can match them as
// moved or confirm them missing. Any other error on a present directory (no
// permission, an I/O error) shields its rows, as the full walk shields a
// directory it cannot list: a directory we cannot read is not proof that
// its files are gone. A scope is reached from the folder's own descriptor one
// component at a time without following links: a link put in place of a
// directory on the way leads outside the folder, so that directory counts as
// gone.
#include "morvane/catalog/folder_scan/incremental_rescan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "morvane/base/files/unique_fd.h"
#include "morvane/base/time/clock.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/listing/changed_file_reset.h"
#include "morvane/catalog/listing/directory_walk.h"
#include "morvane/catalog/verification/file_verification.h"
#include "morvane/catalog/listing/folder_volume_check.h"
#include "morvane/catalog/listing/listing_batch.h"
#include "morvane/catalog/listing/listing_reconciliation.h"
#include "morvane/catalog/listing/tree_walker.h"
#include "morvane/catalog/sources/source.h"
#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

namespace {

// `path` equals `dir` or lies below it ('' holds everything).
bool at_or_below(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

bool strictly_below(std::string_view path, std::string_view dir) {
  if (dir.empty()) return !path.empty();
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// The rescan's side of the tree walker: only the scopes are listed (the
// subdirectories of a non-recursive scope are recorded, and new ones queued
// as recursive scopes), every entry's metadata is read, and files are
// compared with the rows in scope.
struct Rescan final : TreeWalkVisitor {
  Rescan(Database& db_, std::int64_t source_id_, std::filesystem::path root_, const ScanOptions& options_,
         const std::atomic<bool>& cancel_, const StageProgress& stage_progress_)
      : db(db_), source_id(source_id_), root(std::move(root_)), options(options_), cancel(cancel_),
        stage_progress(stage_progress_) {}

  Database& db;
  std::int64_t source_id;
  std::filesystem::path root;
  const ScanOptions& options;
  const std::atomic<bool>& cancel;
  const StageProgress& stage_progress;

  FolderScanSummary summary;
  FolderScanProgress progress;
  std::deque<DirtyScope> queue;
  std::vector<DirtyScope> visited;
  KnownFiles in_scope;
  std::unordered_set<std::string> known_dirs;
  std::unordered_set<std::string> seen;
  std::vector<ListedFile> changed;
  std::vector<std::pair<std::int64_t, ListedFile>> shifts;
  std::vector<ListedFile> new_files;
  std::vector<std::int64_t> to_restore;
  std::vector<ListedDirectory> directories;
  FileIdentityMap identities;
  std::vector<std::string> unlistable;
  std::unordered_set<std::string> unreadable_paths;
  std::optional<DirectoryIdentity> thumbnail_dir;
  bool identities_available = false;
  bool fat = false;
  bool stopped = false;
  bool scope_recursive = false;  // the scope being listed

  void walk_error(const std::filesystem::path& path, std::string_view message) override {
    record_listing_skip(options.item_sink, "walk", base::utf8_lossy(path.string()), message);
    ++summary.walk_errors;
  }

  void unlisted(const std::string& rel) override { unlistable.push_back(rel); }
  void unreadable(const std::string& rel) override { unreadable_paths.insert(rel); }

  // One walker result; false when the listing is to stop (cancelled).
  bool next_entry() override {
    if (cancel.load()) {
      stopped = true;
      return false;
    }
    ++summary.walk_entries;
    if (summary.walk_entries % 500 == 0 && stage_progress) stage_progress("listing", summary.walk_entries, std::nullopt);
    return true;
  }

  void file(const WalkedFile& entry) override {
    auto media = classify_media_name(entry.name);
    if (!media) return;
    if (!base::is_valid_utf8(entry.name)) {
      walk_error(entry.path, "the file name is not valid UTF-8; the file is not catalogued");
      return;
    }
    const EntryStat& e = *entry.stat;  // the rescan reads every entry's metadata
    if (!e.is_regular()) return;
    std::string rel = join_rel(entry.rel_dir, entry.name);
    auto mtime = e.mtime_ms();
    if (!mtime) {
      record_listing_skip(options.item_sink, "stat", base::utf8_lossy(entry.path.string()),
                          "second time provided was later than self");
      ++summary.walk_errors;
      unreadable_paths.insert(std::move(rel));
      return;
    }
    if (!seen.insert(rel).second) return;
    ++summary.found;
    ListedFile f = listed_file(entry, rel, std::move(*media), e, *mtime);
    if (identities_available && f.object_id) {
      identities[rel] = ObservedFileIdentity{*f.object_id, f.guard, f.size, f.mtime_ms};
    }
    auto row = in_scope.find(rel);
    if (row == in_scope.end()) {
      f.is_new = true;
      new_files.push_back(std::move(f));
      return;
    }
    const KnownFile& k = row->second;
    switch (compare_with_row(k, f, fat)) {
      case RowComparison::TimeShifted: shifts.emplace_back(k.id, std::move(f)); break;
      case RowComparison::Changed: changed.push_back(std::move(f)); break;
      case RowComparison::Returning: to_restore.push_back(k.id); [[fallthrough]];
      case RowComparison::Unchanged: ++summary.unchanged; break;
    }
  }

  void drop_queued_scopes_under(const std::string& rel) {
    std::erase_if(queue, [&](const DirtyScope& s) { return at_or_below(s.rel_dir, rel); });
  }

  // Every subdirectory is recorded; a non-recursive scope is not descended.
  bool enter_directory(const std::string& rel, const std::optional<EntryStat>& stat) override {
    directories.push_back(listed_directory(rel, stat, identities_available));
    if (scope_recursive) return true;
    if (!known_dirs.contains(rel)) {
      // A new subdirectory: its whole tree is new to the catalogue.
      drop_queued_scopes_under(rel);
      queue.push_back(DirtyScope{rel, true});
    }
    return false;
  }

  // The directory a scope names, opened for listing; nullopt when it is gone
  // (or a link or a file stands in its place) or cannot be reached, the
  // latter reported and its rows shielded.
  std::optional<base::UniqueFd> open_scope(const DirtyScope& scope, const std::filesystem::path& dir_path) {
    const auto unreachable = [&](int err) -> std::optional<base::UniqueFd> {
      if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
        walk_error(dir_path, std::strerror(err));
        unlistable.push_back(scope.rel_dir);
      }
      return std::nullopt;
    };
    if (scope.rel_dir.empty()) {
      // The root itself is followed when it is a link, as in the full walk.
      auto e = stat_entry_at(AT_FDCWD, root.c_str());
      if (!e) return unreachable(e.error());
      base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
      if (!fd.valid()) return unreachable(errno);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
      directories.push_back(listed_directory(scope.rel_dir, *e, identities_available));
      return fd;
    }
    base::UniqueFd parent(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return unreachable(errno);
    std::string_view rest = scope.rel_dir;
    while (true) {
      const auto slash = rest.find('/');
      const std::string part(rest.substr(0, slash));
      if (part.empty() || part == "." || part == "..") return std::nullopt;
      if (slash == std::string_view::npos) {
        auto e = stat_entry_at(parent.get(), part.c_str());
        if (!e) return unreachable(e.error());
        if (!e->is_dir() || e->is_link()) return std::nullopt;
        base::UniqueFd fd(
            ::openat(parent.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd.valid()) return unreachable(errno);
        directories.push_back(listed_directory(scope.rel_dir, *e, identities_available));
        return fd;
      }
      base::UniqueFd next(::openat(parent.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return unreachable(errno);
      parent = std::move(next);
      rest.remove_prefix(slash + 1);
    }
  }

  void list_scope(const DirtyScope& scope) {
    const std::filesystem::path dir_path = scope.rel_dir.empty() ? root : root / scope.rel_dir;
    auto opened = open_scope(scope, dir_path);
    if (!opened) return;
    scope_recursive = scope.recursive;
    const TreeWalkRules rules{.item_sink = options.item_sink,
                              .summary = summary,
                              .thumbnail_folder = thumbnail_dir,
                              .stat_every_entry = true,
                              .gone_directory_unseen = true};
    walk_tree(std::move(*opened), scope.rel_dir, dir_path, rules, *this);
  }

  bool is_unseen(const std::string& rel, const KnownFile& row, const std::unordered_set<std::string>& listed) const {
    if (seen.contains(rel)) return false;
    bool covered = false;
    for (const DirtyScope& s : visited) {
      if (!strictly_below(rel, s.rel_dir)) continue;
      if (s.recursive || parent_of(rel) == s.rel_dir) {
        covered = true;
        break;
      }
      // A row in a subdirectory of a non-recursive scope is unseen only when
      // that subdirectory was not listed (it is gone).
      const std::string_view below = std::string_view(rel).substr(s.rel_dir.empty() ? 0 : s.rel_dir.size() + 1);
      const std::string first = join_rel(s.rel_dir, below.substr(0, below.find('/')));
      if (!listed.contains(first)) {
        covered = true;
        break;
      }
    }
    if (!covered) return false;
    if (row.missing) return true;
    if (unreadable_paths.contains(rel)) return false;
    for (const auto& u : unlistable) {
      if (at_or_below(rel, u)) return false;
    }
    return true;
  }

  CatalogResult<void> reset_written_file(std::int64_t id, const std::string& rel, std::int64_t size,
                                         std::int64_t mtime) {
    return write_listing_step(db, options.writer_lock, cancel,
                              [&] { return reset_changed_file(db, source_id, id, rel, size, mtime); });
  }

  CatalogResult<FolderScanSummary> cancelled_summary() {
    summary.cancelled = true;
    summary.elapsed_ms = 0;
    return summary;
  }
};

CatalogResult<std::vector<std::string>> dir_identity_rows(Database& db, std::int64_t source_id) {
  std::vector<std::string> out;
  auto stmt = db.prepare("SELECT rel_dir FROM fs_dir_identity WHERE source_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  auto read = for_each_row(*stmt, [&](const Statement& row) { out.push_back(row.column_text(0)); });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace

std::vector<DirtyScope> normalize_dirty_scopes(std::vector<DirtyScope> scopes) {
  std::sort(scopes.begin(), scopes.end(), [](const DirtyScope& a, const DirtyScope& b) {
    if (a.rel_dir != b.rel_dir) return a.rel_dir < b.rel_dir;
    return !a.recursive && b.recursive;
  });
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  std::vector<DirtyScope> out;
  for (const DirtyScope& s : scopes) {
    bool covered = false;
    for (const DirtyScope& r : scopes) {
      if (!r.recursive || &r == &s) continue;
      if (s.recursive ? strictly_below(s.rel_dir, r.rel_dir) : at_or_below(s.rel_dir, r.rel_dir)) {
        covered = true;
        break;
      }
    }
    if (!covered) out.push_back(s);
  }
  return out;
}

CatalogResult<FolderScanSummary> rescan_changed_paths(Database& db, std::int64_t source_id,
                                                      const std::vector<DirtyScope>& scopes,
                                                      const std::vector<std::string>& written,
                                                      const ScanOptions& options, const std::atomic<bool>& cancel,
                                                      const StageProgress& stage_progress) {
  const auto start = std::chrono::steady_clock::now();
  auto source = get_source_row(db, source_id);  // the path only, not the counts
  if (!source) return std::unexpected(source.error());
  Rescan r(db, source_id, source->path, options, cancel, stage_progress);
  struct stat st {};
  if (::stat(r.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(
        CatalogError::other(fmt::format("folder is not available: {} (drive unplugged or moved?)", source->path)));
  }
  if (auto checked = check_folder_volume(db, source_id, r.root); !checked) return std::unexpected(checked.error());
  r.progress.folder_id = source_id;

  for (DirtyScope& s : normalize_dirty_scopes(scopes)) r.queue.push_back(std::move(s));

  auto rows = load_listed_files(db, source_id);
  if (!rows) return std::unexpected(rows.error());
  for (auto& [rel, row] : *rows) {
    bool in = false;
    for (const DirtyScope& s : r.queue) {
      if (at_or_below(rel, s.rel_dir)) {
        in = true;
        break;
      }
    }
    if (!in) continue;
    for (std::string dir = parent_of(rel); !dir.empty() && r.known_dirs.insert(dir).second; dir = parent_of(dir)) {
    }
    r.in_scope.emplace(rel, row);
  }
  auto dir_rows = dir_identity_rows(db, source_id);
  if (!dir_rows) return std::unexpected(dir_rows.error());
  for (auto& d : *dir_rows) r.known_dirs.insert(std::move(d));

  r.thumbnail_dir = directory_identity(options.thumbnail_folder);
  r.identities_available = volume_keeps_object_ids(r.root);
  r.fat = is_fat_file_system(r.root);

  while (!r.queue.empty()) {
    DirtyScope scope = r.queue.front();
    r.queue.pop_front();
    if (cancel.load()) return r.cancelled_summary();
    r.visited.push_back(scope);
    r.list_scope(scope);
    if (r.stopped) return r.cancelled_summary();
  }

  auto refused = accept_mtime_shifts(db, std::move(r.shifts), options.writer_lock, r.summary, cancel);
  if (!refused) return std::unexpected(refused.error());
  for (auto& f : *refused) r.changed.push_back(std::move(f));
  if (auto done = apply_listing_batch(db, source_id, r.changed, options.writer_lock, r.progress, r.summary, cancel);
      !done) {
    return std::unexpected(done.error());
  }
  if (!r.to_restore.empty()) {
    if (auto done = restore_files(db, r.to_restore, options.writer_lock, cancel); !done) {
      return std::unexpected(done.error());
    }
    r.summary.restored = r.to_restore.size();
  }
  r.summary.updated = r.progress.changed;
  r.summary.unlistable_directories = r.unlistable.size();

  ListingOutcome outcome;
  std::unordered_set<std::string> listed;
  for (const auto& d : r.directories) listed.insert(d.rel_dir);
  for (const auto& [rel, row] : r.in_scope) {
    if (row.missing) outcome.already_missing.insert(row.id);
    if (r.is_unseen(rel, row, listed)) outcome.unseen_ids.push_back(row.id);
  }
  if (!r.new_files.empty()) {
    // Missing files elsewhere in the folder may be where a new path came
    // from; they are candidates, never marked missing again.
    auto stmt = db.prepare(
        "SELECT id FROM files WHERE source_id = ?1 AND missing_at IS NOT NULL AND content_id IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, source_id);
    auto read = for_each_row(*stmt, [&](const Statement& row) {
      const std::int64_t id = row.column_int64(0);
      if (outcome.already_missing.insert(id).second) outcome.unseen_ids.push_back(id);
    });
    if (!read) return std::unexpected(read.error());
  }

  std::vector<std::int64_t> written_ids;
  {
    auto stmt = db.prepare("SELECT id FROM files WHERE source_id = ?1 AND rel_path = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    for (const std::string& rel : written) {
      stmt->reset();
      stmt->bind(1, source_id).bind(2, rel);
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (*row) written_ids.push_back(stmt->column_int64(0));
    }
  }

  outcome.new_files = std::move(r.new_files);
  outcome.directories = std::move(r.directories);
  outcome.unlisted_directories = r.unlistable;
  std::vector<ListingScope> visited;
  for (const auto& s : r.visited) visited.push_back(ListingScope{s.rel_dir, s.recursive});
  outcome.scopes = std::move(visited);
  outcome.identities_available = r.identities_available;
  outcome.file_identities = std::move(r.identities);
  ReconcileReporting reporting;
  reporting.progress = &r.progress;
  reporting.summary = &r.summary;
  reporting.stage_progress = stage_progress;
  auto reconciled = reconcile_new_and_missing(db, source_id, outcome, options, reporting, cancel);
  if (!reconciled) return std::unexpected(reconciled.error());
  if (!*reconciled) return r.cancelled_summary();
  r.summary.added = r.progress.new_files;

  auto read_row = db.prepare(
      "SELECT f.id, f.rel_path, f.size, f.mtime_ms, c.exact_digest FROM files f LEFT JOIN content c ON c.id = "
      "f.content_id WHERE f.id = ?1 AND f.source_id = ?2 AND f.missing_at IS NULL AND f.availability = 'local'");
  if (!read_row) return std::unexpected(read_row.error());
  for (std::size_t k = 0; k < written_ids.size(); ++k) {
    if (stage_progress) stage_progress("checking_written", k, written_ids.size());
    if (cancel.load()) break;  // what was applied stays applied
    read_row->reset();
    read_row->bind(1, written_ids[k]).bind(2, source_id);
    auto row = read_row->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || read_row->is_null(4)) continue;
    const std::string rel = read_row->column_text(1);
    const std::int64_t size = read_row->column_int64(2);
    const std::int64_t mtime = read_row->column_int64(3);
    const Blob stored = read_row->column_blob(4);
    // Hashed through the resolved folder descriptor: a link never leads the
    // check to another file.
    bool same = false;
    if (auto resolved = resolve_file_path(r.root, rel)) {
      if (auto fd = resolved->open_for_reading()) {
        if (auto hashed = hash_open_file_blake3(fd->get(), resolved->path().string())) {
          same = stored.size() == hashed->digest.size() &&
                 std::equal(stored.begin(), stored.end(), hashed->digest.begin());
        }
      }
    }
    if (same) continue;
    if (auto done = r.reset_written_file(written_ids[k], rel, size, mtime); !done) return std::unexpected(done.error());
    ++r.summary.updated;
  }

  r.summary.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return r.summary;
}

}  // namespace morvane::catalog

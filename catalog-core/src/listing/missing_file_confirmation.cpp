// The missing-file phase of a reconciliation. Before a row is marked missing
// its path is checked on disk from the folder's descriptor, without
// following links: only "no such file", "not a directory" or a link in the
// folder's place means gone, so a permission or I/O error never costs a
// present file its row. A gone file whose bytes a newer present row of another local folder
// holds (found by digest, reading at most 8 candidate files) is re-homed
// there; the rest is marked missing. Last, the folder's identity snapshot is
// refreshed. Each step commits on its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "morvane/base/files/unique_fd.h"

#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/sources/folder_moves.h"
#include "morvane/catalog/listing/identity_snapshot.h"
#include "morvane/catalog/listing/listing_batch.h"
#include "morvane/catalog/listing/listing_reconciliation.h"
#include "morvane/catalog/volumes/object_identity.h"
#include "morvane/catalog/sources/source.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"
#include "morvane/catalog/verification/file_verification.h"

namespace morvane::catalog {

namespace {

constexpr int kMaxCandidateReads = 8;

constexpr std::string_view kTargetCondition =
    "f.id > ?2 AND f.source_id <> ?3 AND f.owner_id = 0 AND s.owner_id = 0 AND s.kind = 'local' AND "
    "f.missing_at IS NULL AND f.displaced_path IS NULL";

struct RelocationPair {
  std::int64_t gone_id = 0;
  std::int64_t target_id = 0;
  Blob digest;
};

// Gone only when the folder's own entry does not exist: a missing name, a
// file where a folder should be, or a link anywhere on the way (the walk
// never catalogues through links, so whatever a link leads to is not the
// catalogued file). Each component is looked up from the one before without
// following links; any other error keeps the row.
bool path_is_gone(int root_fd, std::string_view rel_path) {
  base::UniqueFd held;
  int dir = root_fd;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel_path.find('/', start);
    const std::string name(rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                  : slash - start));
    // A rel_path the listing could not have written says nothing either way.
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return false;
    if (slash == std::string_view::npos) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return S_ISLNK(st.st_mode);
      return errno == ENOENT || errno == ENOTDIR;
    }
    base::UniqueFd next(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    held = std::move(next);
    dir = held.get();
    start = slash + 1;
  }
}

struct PauseHook {
  const PauseFlag* pause;
  const std::atomic<bool>* cancel;
  static void call(void* context) {
    auto* hook = static_cast<PauseHook*>(context);
    if (*hook->pause) wait_while_paused(**hook->pause, *hook->cancel);
  }
};

struct GoneFile {
  std::int64_t source_id = 0;
  std::int64_t size = 0;
  std::string name;
};

CatalogResult<std::optional<GoneFile>> read_gone_file(Database& db, std::int64_t id) {
  auto stmt = db.prepare("SELECT source_id, size, name FROM files WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<GoneFile>{};
  auto source = stmt->get<std::int64_t>(0);
  auto size = stmt->get<std::int64_t>(1);
  auto name = stmt->get<std::string>(2);
  if (!source) return std::unexpected(source.error());
  if (!size) return std::unexpected(size.error());
  if (!name) return std::unexpected(name.error());
  return GoneFile{*source, *size, std::move(*name)};
}

struct Searcher {
  Database& db;
  const ScanOptions& options;
  const std::atomic<bool>& cancel;
  Statement exact;
  Statement unhashed;
  std::set<std::int64_t> used;

  CatalogResult<std::optional<std::int64_t>> find(std::int64_t gone_id, const GoneFile& gone, const Blob& digest) {
    exact.reset();
    exact.bind(1, digest).bind(2, gone_id).bind(3, gone.source_id).bind(4, gone.name);
    while (true) {
      auto row = exact.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = exact.get<std::int64_t>(0);
      if (!id) return std::unexpected(id.error());
      if (!used.contains(*id)) return std::optional(*id);
    }
    int reads = 0;
    for (int pass = 0; pass < 2 && reads < kMaxCandidateReads; ++pass) {
      unhashed.reset();
      unhashed.bind(1, gone.size).bind(2, gone_id).bind(3, gone.source_id);
      if (pass == 0) unhashed.bind(4, gone.name);
      else unhashed.bind_null(4);
      while (reads < kMaxCandidateReads) {
        auto row = unhashed.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = unhashed.get<std::int64_t>(0);
        auto root = unhashed.get<std::string>(1);
        auto rel = unhashed.get<std::string>(2);
        auto mtime = unhashed.get<std::int64_t>(3);
        if (!id) return std::unexpected(id.error());
        if (!root) return std::unexpected(root.error());
        if (!rel) return std::unexpected(rel.error());
        if (!mtime) return std::unexpected(mtime.error());
        if (used.contains(*id)) continue;
        // Reached from the candidate folder's descriptor like any other
        // catalogued path, and measured on the descriptor that was hashed.
        ++reads;
        auto resolved = resolve_file_path(*root, *rel);
        if (!resolved) continue;
        auto file = resolved->open_for_reading();
        if (!file) continue;
        PauseHook hook{&options.pause, &cancel};
        auto hashed = hash_open_file_blake3(file->get(), resolved->path().string(), PauseHook::call, &hook);
        if (!hashed) continue;
        struct stat st {};
        if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != gone.size ||
            hashed->size != static_cast<std::uint64_t>(gone.size) || st.st_mtim.tv_sec < 0 ||
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000 != *mtime) {
          continue;
        }
        if (std::equal(digest.begin(), digest.end(), hashed->digest.begin(), hashed->digest.end())) {
          return std::optional(*id);
        }
      }
    }
    return std::optional<std::int64_t>{};
  }
};

struct Row {
  std::int64_t source_id = 0;
  std::string rel_path;
  std::string uuid;
  std::optional<std::int64_t> metadata_id;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
};

CatalogResult<Row> read_row(Database& db, std::int64_t id) {
  auto stmt = db.prepare("SELECT source_id, rel_path, COALESCE(uuid, ''), metadata_id, size, mtime_ms FROM files WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, id);
  auto step = stmt->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::unexpected(CatalogError::db(0, fmt::format("the file row {} is gone", id)));
  Row r;
  auto s = stmt->get<std::int64_t>(0);
  auto rel = stmt->get<std::string>(1);
  auto uuid = stmt->get<std::string>(2);
  auto meta = stmt->get<std::optional<std::int64_t>>(3);
  auto size = stmt->get<std::int64_t>(4);
  auto mtime = stmt->get<std::int64_t>(5);
  for (const CatalogError* e : {s ? nullptr : &s.error(), rel ? nullptr : &rel.error(), uuid ? nullptr : &uuid.error(),
                                meta ? nullptr : &meta.error(), size ? nullptr : &size.error(),
                                mtime ? nullptr : &mtime.error()}) {
    if (e) return std::unexpected(*e);
  }
  r.source_id = *s;
  r.rel_path = std::move(*rel);
  r.uuid = std::move(*uuid);
  r.metadata_id = *meta;
  r.size = *size;
  r.mtime_ms = *mtime;
  return r;
}

CatalogResult<void> rehome(Database& db, const RelocationPair& pair, const ScanOptions& options, std::int64_t now,
                           StaleCacheFiles& stale) {
  auto old_row = read_moved_row(db, pair.gone_id);
  if (!old_row) return std::unexpected(old_row.error());
  auto target = read_row(db, pair.target_id);
  if (!target) return std::unexpected(target.error());
  auto current = current_file_digest(db, pair.target_id);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    // The target is hashed without being read again.
    auto content = ensure_content(db, pair.digest, target->size);
    if (!content) return std::unexpected(content.error());
    if (auto done = link_file_content(db, pair.target_id, *content, target->size, target->mtime_ms, now); !done) {
      return done;
    }
  }
  std::optional<std::int64_t> content_id;
  {
    auto stmt = db.prepare("SELECT content_id FROM files WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, pair.target_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(CatalogError::db(0, fmt::format("the file row {} is gone", pair.target_id)));
    auto value = stmt->get<std::optional<std::int64_t>>(0);
    if (!value) return std::unexpected(value.error());
    content_id = *value;
  }
  const MoveTarget moved_to{pair.target_id, target->source_id, target->rel_path, target->uuid,
                            target->size,   target->mtime_ms,  content_id};
  return retire_moved_row(db, *old_row, moved_to, options.thumbnail_folder, now, stale);
}

}  // namespace

CatalogResult<bool> confirm_missing_files(Database& db, std::int64_t source_id, const std::vector<std::int64_t>& missing,
                                          const ListingOutcome& listing, const ScanOptions& options,
                                          ReconcileReporting& reporting, std::int64_t now,
                                          const std::atomic<bool>& cancel) {
  FolderScanSummary local_summary;
  FolderScanSummary& summary = reporting.summary ? *reporting.summary : local_summary;
  auto source = get_source_row(db, source_id);  // the path only, not the counts
  if (!source) return std::unexpected(source.error());
  const std::filesystem::path root = source->path;

  // A folder that vanished meanwhile (a disk unplugged during the scan)
  // says nothing about its files: every path would look gone.
  std::vector<std::int64_t> gone;
  // The root itself may be reached through links: it is the folder as the
  // user configured it. Nothing below it is.
  const base::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.valid()) {
    auto rel_of = db.prepare("SELECT rel_path FROM files WHERE id = ?1");
    if (!rel_of) return std::unexpected(rel_of.error());
    for (std::int64_t id : missing) {
      rel_of->reset();
      rel_of->bind(1, id);
      auto row = rel_of->step();
      if (!row || !*row) continue;
      auto rel = rel_of->get<std::string>(0);
      if (!rel) continue;
      if (path_is_gone(root_fd.get(), *rel)) gone.push_back(id);
    }
  }

  std::vector<RelocationPair> pairs;
  if (!gone.empty()) {
    auto exact = db.prepare(fmt::format(
        "SELECT f.id FROM files f JOIN sources s ON s.id = f.source_id JOIN content c ON c.id = f.content_id "
        "WHERE c.exact_digest = ?1 AND {} AND f.hashed_size = f.size AND f.hashed_mtime_ms = f.mtime_ms "
        "ORDER BY f.name = ?4 COLLATE NOCASE DESC, f.id DESC",
        kTargetCondition));
    if (!exact) return std::unexpected(exact.error());
    auto unhashed = db.prepare(fmt::format(
        "SELECT f.id, s.path, f.rel_path, f.mtime_ms FROM files f JOIN sources s ON s.id = f.source_id "
        "WHERE f.size = ?1 AND {} AND (?4 IS NULL OR f.name = ?4 COLLATE NOCASE) AND (f.content_id IS NULL OR "
        "f.hashed_size IS NOT f.size OR f.hashed_mtime_ms IS NOT f.mtime_ms) ORDER BY f.id DESC LIMIT {}",
        kTargetCondition, kMaxCandidateReads));
    if (!unhashed) return std::unexpected(unhashed.error());
    Searcher searcher{db, options, cancel, std::move(*exact), std::move(*unhashed), {}};
    for (std::int64_t id : gone) {
      auto digest = current_file_digest(db, id);
      if (!digest) return std::unexpected(digest.error());
      if (!*digest || (*digest)->size() != ContentDigest{}.size()) continue;
      auto file = read_gone_file(db, id);
      if (!file) return std::unexpected(file.error());
      if (!*file) continue;
      auto target = searcher.find(id, **file, **digest);
      if (!target) return std::unexpected(target.error());
      if (!*target) continue;
      searcher.used.insert(**target);
      pairs.push_back({id, **target, std::move(**digest)});
    }
  }

  if (!pairs.empty()) {
    auto guard = lock_for_listing_step(options.writer_lock, cancel);
    if (!guard) return std::unexpected(guard.error());
    StaleCacheFiles stale;
    auto tx = Transaction::begin(db);
    CatalogResult<void> result = tx ? CatalogResult<void>{} : std::unexpected(tx.error());
    for (std::size_t i = 0; result && i < pairs.size(); ++i) result = rehome(db, pairs[i], options, now, stale);
    if (tx) {
      if (result) result = tx->commit();
      else (void)tx->rollback();
    }
    release_writer_guard(*guard);
    if (!result) return std::unexpected(result.error());
    // Cache files go only once their rows are gone for good.
    if (options.thumbnail_folder) stale.remove_from(*options.thumbnail_folder);
    summary.moved_between_folders += pairs.size();
    std::set<std::int64_t> paired;
    for (const auto& p : pairs) paired.insert(p.gone_id);
    std::erase_if(gone, [&](std::int64_t id) { return paired.contains(id); });
  }

  if (!gone.empty()) {
    auto guard = lock_for_listing_step(options.writer_lock, cancel);
    if (!guard) return std::unexpected(guard.error());
    auto done = set_files_missing(db, gone, now);
    release_writer_guard(*guard);
    if (!done) return std::unexpected(done.error());
    summary.missing += gone.size();
    if (reporting.progress) reporting.progress->missing = summary.missing;
  }

  auto guard = lock_for_listing_step(options.writer_lock, cancel);
  if (!guard) return std::unexpected(guard.error());
  auto refreshed = refresh_object_identities(db, source_id, listing);
  release_writer_guard(*guard);
  if (!refreshed) return std::unexpected(refreshed.error());
  return true;
}

}  // namespace morvane::catalog

// Listing reconciliation: move candidates, renamed directories, the matcher,
// then the work list applied in batches of at most 500 (moves within the
// folder, moves in from other folders, new rows), then the missing-file
// phase.
#include "morvane/catalog/listing/listing_reconciliation.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/listing/changed_file_reset.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/sources/folder_moves.h"
#include "morvane/catalog/listing/listing_batch.h"
#include "morvane/catalog/metadata/media_metadata.h"

namespace morvane::catalog {

// Stamps the folder's last_scanned_at under the writer guard but outside any transaction; the
// guard is released even when preparing the statement fails.
CatalogResult<void> touch_source(const std::shared_ptr<WriterLock>& lock, const std::atomic<bool>& cancel, Database& db,
                                 std::int64_t source_id, std::int64_t now) {
  auto guard = lock_for_listing_step(lock, cancel);
  if (!guard) return std::unexpected(guard.error());
  auto stmt = db.prepare("UPDATE sources SET last_scanned_at = ?2 WHERE id = ?1");
  CatalogResult<void> result = stmt ? CatalogResult<void>{} : std::unexpected(stmt.error());
  if (result) {
    stmt->bind(1, source_id).bind(2, now);
    result = stmt->run();
  }
  release_writer_guard(*guard);
  return result;
}

namespace {

// No blob, or a blob of any length other than a ContentDigest, gives no digest; a NULL from the
// stale-hash CASE in the unseen query ends up here.
std::optional<ContentDigest> digest_of(const std::optional<Blob>& blob) {
  if (!blob || blob->size() != ContentDigest{}.size()) return std::nullopt;
  ContentDigest d{};
  std::copy(blob->begin(), blob->end(), d.begin());
  return d;
}

// Columns 0 to 5 must read, and the first failure among them is returned; a digest of the wrong
// length becomes nullopt rather than an error.
CatalogResult<MoveCandidate> read_candidate(const Statement& s) {
  MoveCandidate c;
  auto id = s.get<std::int64_t>(0);
  auto source = s.get<std::int64_t>(1);
  auto rel = s.get<std::string>(2);
  auto size = s.get<std::int64_t>(3);
  auto mtime = s.get<std::int64_t>(4);
  auto digest = s.get<std::optional<Blob>>(5);
  auto object = s.get<std::optional<Blob>>(6);
  auto guard = s.get<std::optional<Blob>>(7);
  auto isize = s.get<std::optional<std::int64_t>>(8);
  auto imtime = s.get<std::optional<std::int64_t>>(9);
  for (const CatalogError* e :
       {id ? nullptr : &id.error(), source ? nullptr : &source.error(), rel ? nullptr : &rel.error(),
        size ? nullptr : &size.error(), mtime ? nullptr : &mtime.error(), digest ? nullptr : &digest.error()}) {
    if (e) return std::unexpected(*e);
  }
  c.file_id = *id;
  c.source_id = *source;
  c.rel_path = std::move(*rel);
  c.size = *size;
  c.mtime_ms = *mtime;
  c.digest = digest_of(*digest);
  // An unreadable stored identity is no identity.
  if (object && guard && isize && imtime) {
    c.object_id = std::move(*object);
    c.guard = std::move(*guard);
    c.identity_size = *isize;
    c.identity_mtime_ms = *imtime;
  }
  return c;
}

// Loads unseen rows one id at a time through a cached statement, keeping the order of ids. The
// digest column is filled only while hashed_size and hashed_mtime_ms still equal size and
// mtime_ms, so a row changed since hashing offers the matcher no digest.
CatalogResult<std::vector<MoveCandidate>> load_unseen_candidates(Database& db, const std::vector<std::int64_t>& ids) {
  std::vector<MoveCandidate> out;
  auto cached_stmt = db.prepare_cached(
      "SELECT f.id, f.source_id, f.rel_path, f.size, f.mtime_ms, CASE WHEN f.hashed_size = f.size AND "
      "f.hashed_mtime_ms = f.mtime_ms THEN c.exact_digest END, o.object_id, o.guard, o.size, o.mtime_ms FROM files f "
      "LEFT JOIN content c ON c.id = f.content_id LEFT JOIN fs_object_identity o ON o.file_id = f.id WHERE f.id = ?1");
  if (!cached_stmt) return std::unexpected(cached_stmt.error());
  Statement* stmt = &**cached_stmt;
  for (std::int64_t id : ids) {
    stmt->reset();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;  // gone since the walk
    auto c = read_candidate(*stmt);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Candidates from other folders are missing rows of local sources with owner 0 whose hash is
// current. The inner join drops rows without content, and the identity columns are NULL, so such a
// candidate carries only its digest, size, time and path.
CatalogResult<std::vector<MoveCandidate>> load_other_folder_candidates(Database& db, std::int64_t source_id) {
  std::vector<MoveCandidate> out;
  auto stmt = db.prepare(
      "SELECT f.id, f.source_id, f.rel_path, f.size, f.mtime_ms, c.exact_digest, NULL, NULL, NULL, NULL FROM files f "
      "JOIN sources s ON s.id = f.source_id JOIN content c ON c.id = f.content_id WHERE f.source_id <> ?1 AND "
      "f.owner_id = 0 AND s.owner_id = 0 AND s.kind = 'local' AND f.missing_at IS NOT NULL AND f.hashed_size = f.size "
      "AND f.hashed_mtime_ms = f.mtime_ms");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  auto read = for_each_row(*stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto c = read_candidate(row);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

// Renamed directories from the stored directory identities. An identity
// that more than one stored row carries proves nothing and is left out.
CatalogResult<DirectoryMoves> find_directory_moves(Database& db, std::int64_t source_id,
                                                   const std::vector<ListedDirectory>& listed) {
  using Key = std::pair<Blob, std::optional<Blob>>;
  // A key seen a second time has its path reset to nullopt, and later repeats keep it that way, so
  // an ambiguous identity never yields a move.
  std::map<Key, std::optional<std::string>> stored;  // nullopt: ambiguous
  auto stmt = db.prepare("SELECT rel_dir, object_id, guard FROM fs_dir_identity WHERE source_id = ?1 AND object_id IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  auto read = for_each_row(*stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto rel = row.get<std::string>(0);
    auto object = row.get<Blob>(1);
    auto guard = row.get<std::optional<Blob>>(2);
    if (!rel) return std::unexpected(rel.error());
    if (!object) return std::unexpected(object.error());
    if (!guard) return std::unexpected(guard.error());
    auto [it, fresh] = stored.emplace(Key{std::move(*object), std::move(*guard)}, *rel);
    if (!fresh) it->second.reset();
    return {};
  });
  if (!read) return std::unexpected(read.error());
  std::unordered_set<std::string> listed_dirs;
  for (const auto& d : listed) listed_dirs.insert(d.rel_dir);
  DirectoryMoves moves;
  // A listed directory is a rename of a stored path when its object id and guard match an
  // unambiguous key, the paths differ and the old path is no longer listed. Example: stored a/b
  // and listed c/b share a key and a/b is not listed, so moves[c/b] = a/b.
  for (const auto& d : listed) {
    if (!d.object_id || !d.guard) continue;
    auto it = stored.find(Key{*d.object_id, d.guard});
    if (it == stored.end() || !it->second) continue;
    if (*it->second != d.rel_dir && !listed_dirs.contains(*it->second)) moves[d.rel_dir] = *it->second;
  }
  return moves;
}

// Within re-points a row of this folder, Between takes over a missing row of another folder, and
// New writes a row for a path no match claimed.
enum class WorkKind { Within, Between, New };

// old_id is the matched row's id and stays 0 for New; new_index indexes listing.new_files and the
// matcher's digest map.
struct MoveWork {
  WorkKind kind = WorkKind::New;
  MoveReason reason = MoveReason::Exact;
  std::int64_t old_id = 0;
  std::size_t new_index = 0;
};

// Writes the row from the listing first; without a matcher digest only that upsert runs and the
// row is left unlinked.
CatalogResult<void> apply_new(Database& db, std::int64_t source_id, const ListedFile& file,
                              const std::optional<ContentDigest>& digest, std::int64_t now) {
  auto id = upsert_file(db, source_id, observation_of(file, now));
  if (!id) return std::unexpected(id.error());
  if (!digest) return {};
  // The matcher already read these bytes: link them instead of hashing again.
  auto content = ensure_content(db, *digest, file.size);
  if (!content) return std::unexpected(content.error());
  return link_file_content(db, *id, *content, file.size, file.mtime_ms, now);
}

// Re-points an existing row to the listed path and clears its missing mark, then adjusts size,
// time and hash fields by match reason. The old source and path are read first because the move
// event needs them after the update; a row that vanished is an error that rolls back the batch.
CatalogResult<void> apply_within(Database& db, std::int64_t source_id, const MoveWork& work, const ListedFile& file,
                                 std::int64_t now) {
  std::int64_t old_source = 0;
  std::string old_rel, old_kind;
  std::optional<std::int64_t> content_id;
  std::int64_t old_size = 0, old_mtime = 0;
  {
    auto stmt = db.prepare("SELECT source_id, rel_path, kind, content_id, size, mtime_ms FROM files WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, work.old_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(CatalogError::db(0, fmt::format("the moved file row {} is gone", work.old_id)));
    auto s = stmt->get<std::int64_t>(0);
    auto r = stmt->get<std::string>(1);
    auto k = stmt->get<std::string>(2);
    auto c = stmt->get<std::optional<std::int64_t>>(3);
    auto sz = stmt->get<std::int64_t>(4);
    auto mt = stmt->get<std::int64_t>(5);
    for (const CatalogError* e : {s ? nullptr : &s.error(), r ? nullptr : &r.error(), k ? nullptr : &k.error(),
                                  c ? nullptr : &c.error(), sz ? nullptr : &sz.error(), mt ? nullptr : &mt.error()}) {
      if (e) return std::unexpected(*e);
    }
    old_source = *s;
    old_rel = std::move(*r);
    old_kind = std::move(*k);
    content_id = *c;
    old_size = *sz;
    old_mtime = *mt;
  }
  if (auto done = run_cached(db,
                       "UPDATE files SET rel_path = ?2, name = ?3, ext = ?4, kind = ?5, availability = ?6, "
                       "missing_at = NULL, scanned_at = ?7 WHERE id = ?1",
                       work.old_id, file.rel_path, file.name, file.ext, file.kind_word(), file.availability_word(), now);
      !done) {
    return done;
  }
  // Exact and Intent take the listed size and time as the hashed ones, but only on rows that have
  // content; ObjectId updates them only when size or time changed and then calls
  // reset_changed_file; Directory keeps the stored size and time.
  switch (work.reason) {
    case MoveReason::Exact:
    case MoveReason::Intent:
      // The same bytes: the hash stays valid under the listed size and time.
      if (auto done = run_cached(db,
                           "UPDATE files SET size = ?2, mtime_ms = ?3, hashed_size = ?2, hashed_mtime_ms = ?3 "
                           "WHERE id = ?1 AND content_id IS NOT NULL",
                           work.old_id, file.size, file.mtime_ms);
          !done) {
        return done;
      }
      // Thumbnail source stamps follow the file, so a thumbnail made from the same bytes still
      // matches the row.
      if (auto done = run_cached(db, "UPDATE thumbnails SET source_size = ?2, source_mtime_ms = ?3 WHERE file_id = ?1",
                           work.old_id, file.size, file.mtime_ms);
          !done) {
        return done;
      }
      break;
    case MoveReason::ObjectId:
      if (old_size != file.size || old_mtime != file.mtime_ms) {
        // The same object now holds other bytes.
        if (auto done = run_cached(db, "UPDATE files SET size = ?2, mtime_ms = ?3 WHERE id = ?1", work.old_id, file.size,
                             file.mtime_ms);
            !done) {
          return done;
        }
        if (auto done = reset_changed_file(db, source_id, work.old_id, file.rel_path, file.size, file.mtime_ms); !done) {
          return done;
        }
      }
      break;
    case MoveReason::Directory: break;
  }
  // Thumbnails of a row whose kind word changed are deleted, whatever the match reason.
  if (old_kind != file.kind_word()) {
    if (auto done = run_cached(db, "DELETE FROM thumbnails WHERE file_id = ?1", work.old_id); !done) return done;
  }
  return record_move_event(db, kMovedEvent, old_source, old_rel, source_id, file.rel_path, content_id, work.reason, now);
}

}  // namespace

// Returns false on cancellation, otherwise the result of confirm_missing_files. Nothing is written
// until matching ends; each batch of work then commits on its own, so batches written before a
// cancel or an error stay written.
CatalogResult<bool> reconcile_new_and_missing(Database& db, std::int64_t source_id, const ListingOutcome& listing,
                                              const ScanOptions& options, ReconcileReporting& reporting,
                                              const std::atomic<bool>& cancel) {
  FolderScanSummary local_summary;
  FolderScanProgress local_progress;
  // Absent summary or progress pointers fall back to locals, so callers may leave them out.
  FolderScanSummary& summary = reporting.summary ? *reporting.summary : local_summary;
  FolderScanProgress& progress = reporting.progress ? *reporting.progress : local_progress;
  const std::int64_t now = unix_time_secs();

  // Only rows not already marked missing can be confirmed missing, while all of listing.unseen_ids
  // still feed the candidate load below.
  std::vector<std::int64_t> missing;
  for (std::int64_t id : listing.unseen_ids) {
    if (!listing.already_missing.contains(id)) missing.push_back(id);
  }
  // With no new paths nothing can be a move, so matching is skipped entirely.
  if (listing.new_files.empty()) {
    return confirm_missing_files(db, source_id, missing, listing, options, reporting, now, cancel);
  }

  const auto& news = listing.new_files;
  progress.message = fmt::format("Matching {} new paths with moved files", news.size());
  if (reporting.publish) reporting.publish(progress);

  auto candidates = load_unseen_candidates(db, listing.unseen_ids);
  if (!candidates) return std::unexpected(candidates.error());
  auto others = load_other_folder_candidates(db, source_id);
  if (!others) return std::unexpected(others.error());
  DirectoryMoves dir_moves;
  // Directory renames are searched only when the listing collected identities.
  if (listing.identities_available) {
    auto found = find_directory_moves(db, source_id, listing.directories);
    if (!found) return std::unexpected(found.error());
    dir_moves = std::move(*found);
  }
  MatchProgress match_progress;
  match_progress.stage = reporting.stage_progress;
  match_progress.pause = options.pause;
  match_progress.hasher = reporting.hasher;
  RelocationOutcome matches = match_moved_files(news, *candidates, *others, dir_moves, listing.identities_available,
                                                match_progress, cancel);
  summary.read_to_match = matches.read_to_match;
  // A cancel during matching returns before any move or new row is written; read_to_match is
  // recorded regardless.
  if (cancel.load()) return false;

  // Work is ordered within-folder moves, then between-folder moves, then new rows; an index
  // claimed by any match is never added as new.
  std::vector<bool> claimed(news.size(), false);
  std::vector<MoveWork> work;
  for (const auto& m : matches.within) {
    claimed[m.new_index] = true;
    work.push_back({WorkKind::Within, m.reason, (*candidates)[m.candidate].file_id, m.new_index});
  }
  for (const auto& m : matches.between) {
    claimed[m.new_index] = true;
    work.push_back({WorkKind::Between, MoveReason::Exact, (*others)[m.candidate].file_id, m.new_index});
  }
  // added and placeholders count every unclaimed path but reach the counters only after all
  // batches committed.
  std::uint64_t added = 0, placeholders = 0;
  for (std::size_t n = 0; n < news.size(); ++n) {
    if (claimed[n]) continue;
    work.push_back({WorkKind::New, MoveReason::Exact, 0, n});
    ++added;
    if (news[n].cloud_only) ++placeholders;
  }

  // Each batch of kListingBatchSize items has its own transaction; stage progress reports the
  // batch's first index, so the last report stays below the total.
  for (std::size_t start = 0; start < work.size(); start += kListingBatchSize) {
    const std::size_t end = std::min(work.size(), start + kListingBatchSize);
    if (reporting.stage_progress) reporting.stage_progress("moving", start, work.size());
    if (cancel.load()) return false;
    StaleCacheFiles stale;
    // The loop stops at the first failing item, which rolls back only this batch.
    auto written = write_listing_step(db, options.writer_lock, cancel, [&]() {
      CatalogResult<void> result;
      for (std::size_t i = start; result && i < end; ++i) {
        const MoveWork& w = work[i];
        const ListedFile& file = news[w.new_index];
        auto digest = matches.digests.find(w.new_index);
        switch (w.kind) {
          case WorkKind::New:
            result = apply_new(db, source_id, file,
                               digest == matches.digests.end() ? std::nullopt : std::optional(digest->second), now);
            break;
          case WorkKind::Between:
            // A between-folder move needs the matcher's digest; without it the item fails and the
            // batch rolls back.
            if (digest == matches.digests.end()) {
              result = std::unexpected(CatalogError::other("a move between folders without its digest"));
            } else if (auto moved = move_file_between_folders(db, w.old_id, source_id, file, digest->second,
                                                              options.thumbnail_folder, now, stale);
                       !moved) {
              result = std::unexpected(moved.error());
            }
            break;
          case WorkKind::Within: result = apply_within(db, source_id, w, file, now); break;
        }
      }
      return result;
    });
    if (!written) return std::unexpected(written.error());
    // Only now are the moved rows gone for good; a rolled-back batch keeps
    // its rows and their images together.
    if (options.thumbnail_folder) stale.remove_from(*options.thumbnail_folder);
  }

  // Rows moved within the folder are present again, so they leave the missing list; between-folder
  // rows belong to other folders and were never in it.
  std::unordered_set<std::int64_t> moved_ids;
  for (const auto& m : matches.within) moved_ids.insert((*candidates)[m.candidate].file_id);
  std::erase_if(missing, [&](std::int64_t id) { return moved_ids.contains(id); });
  // moved and moved_between_folders are set, not added to; added copies progress.new_files, so it
  // includes new files counted by earlier listing batches.
  summary.moved = matches.within.size();
  summary.moved_between_folders = matches.between.size();
  progress.new_files += added;
  summary.added = progress.new_files;
  summary.cloud_placeholders += placeholders;
  progress.message.reset();
  // The missing-file phase gets the same now, so every row this reconciliation writes shares one
  // timestamp.
  return confirm_missing_files(db, source_id, missing, listing, options, reporting, now, cancel);
}

}  // namespace morvane::catalog

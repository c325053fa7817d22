// Listing writers: known rows, per-file decisions, batch writes, tolerated
// time shifts, returning rows and the rows the listing no longer shows.
// Progress counters change only after a batch committed.
#include "morvane/catalog/listing/listing_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/listing/identity_snapshot.h"
#include "morvane/catalog/metadata/media_metadata.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

namespace {

// Reads every row of the folder in path order: along the (source_id,
// rel_path) index the table is visited in the order the listing wrote it,
// not at random. `reserve(rows, path_bytes)` comes first, so that the caller
// sizes its containers once; then `visit(rel_path, row, identity)` gets each
// row, with its stored identity when `with_identities` asks for it and there
// is a readable one.
template <class Reserve, class Visit>
CatalogResult<void> read_listed_rows(Database& db, std::int64_t source_id, bool with_identities, Reserve&& reserve,
                                     Visit&& visit) {
  {
    // The count and total path bytes only size the caller's containers; if this query yields no
    // row, reserve is never called and the full read below still runs.
    auto counted = db.prepare(
        "SELECT count(*), COALESCE(sum(length(CAST(rel_path AS BLOB))), 0) FROM files WHERE source_id = ?1");
    if (!counted) return std::unexpected(counted.error());
    counted->bind(1, source_id);
    auto step = counted->step();
    if (!step) return std::unexpected(step.error());
    if (*step) {
      // Both sums are clamped at zero before the size_t cast, so a negative value can never turn
      // into a huge reservation.
      reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, counted->column_int64(0))),
              static_cast<std::size_t>(std::max<std::int64_t>(0, counted->column_int64(1))));
    }
  }
  // The identity columns come from a LEFT JOIN, so a file without an identity row still appears
  // here, with NULLs in those columns.
  auto stmt = db.prepare(
      with_identities
          ? "SELECT f.rel_path, f.id, f.size, f.mtime_ms, f.availability, f.missing_at IS NOT NULL, o.object_id, "
            "o.guard, o.size, o.mtime_ms FROM files f LEFT JOIN fs_object_identity o ON o.file_id = f.id "
            "WHERE f.source_id = ?1 ORDER BY f.rel_path"
          : "SELECT rel_path, id, size, mtime_ms, availability, missing_at IS NOT NULL FROM files "
            "WHERE source_id = ?1 ORDER BY rel_path");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, source_id);
  // A column that fails to read ends the whole walk with that error, and rows already handed to
  // visit stay with the caller.
  auto read = for_each_row(*stmt, [&](const Statement& row) -> CatalogResult<void> {
    auto rel = row.get<std::string>(0);
    auto id = row.get<std::int64_t>(1);
    auto size = row.get<std::int64_t>(2);
    auto mtime = row.get<std::int64_t>(3);
    auto availability = row.get<std::string>(4);
    auto missing = row.get<bool>(5);
    if (!rel) return std::unexpected(rel.error());
    if (!id) return std::unexpected(id.error());
    if (!size) return std::unexpected(size.error());
    if (!mtime) return std::unexpected(mtime.error());
    if (!availability) return std::unexpected(availability.error());
    if (!missing) return std::unexpected(missing.error());
    std::optional<ObservedFileIdentity> identity;
    if (with_identities) {
      auto object = row.get<std::optional<Blob>>(6);
      auto guard = row.get<std::optional<Blob>>(7);
      auto isize = row.get<std::optional<std::int64_t>>(8);
      auto imtime = row.get<std::optional<std::int64_t>>(9);
      // An unreadable stored identity counts as none: the listing then
      // hands what it observed to the refresh.
      if (object && *object && guard && isize && *isize && imtime && *imtime) {
        // Object id, size and mtime must read and be non-null; the guard only has to read, so a
        // NULL guard still gives an identity.
        identity = ObservedFileIdentity{std::move(**object), std::move(*guard), **isize, **imtime};
      }
    }
    visit(std::move(*rel), KnownFile{*id, *size, *mtime, std::move(*availability), *missing}, identity);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return {};
}

}  // namespace

// Reads the folder's rows keyed by path without the identity join; the path-byte total is ignored.
CatalogResult<KnownFiles> load_listed_files(Database& db, std::int64_t source_id) {
  KnownFiles known;
  auto read = read_listed_rows(
      db, source_id, false, [&](std::size_t count, std::size_t) { known.reserve(count); },
      [&](std::string&& rel, KnownFile&& row, const std::optional<ObservedFileIdentity>&) {
        known.emplace(std::move(rel), std::move(row));
      });
  if (!read) return std::unexpected(read.error());
  return known;
}

// Each row goes into FolderRows with a StoredFileIdentity made from its joined identity when one
// was asked for and read, otherwise nullopt.
CatalogResult<FolderRows> load_folder_rows(Database& db, std::int64_t source_id, bool with_identities) {
  FolderRows rows;
  auto read = read_listed_rows(
      db, source_id, with_identities, [&](std::size_t count, std::size_t path_bytes) { rows.reserve(count, path_bytes); },
      [&](std::string&& rel, KnownFile&& row, const std::optional<ObservedFileIdentity>& identity) {
        rows.add(rel, row, identity ? StoredFileIdentity::of(*identity) : std::nullopt);
      });
  if (!read) return std::unexpected(read.error());
  return rows;
}

// True when size, mtime or availability word differs; the row's missing flag plays no part.
bool listing_entry_changed(const KnownFile& known, const ListedFile& listed) {
  return known.size != listed.size || known.mtime_ms != listed.mtime_ms ||
         known.availability != listed.availability_word();
}

// Only a row with equal size and availability can be a shift; the mtime difference d, taken larger
// minus smaller in unsigned arithmetic so it cannot overflow, must be at most 2000 ms or within
// 2000 ms of a whole 1 to 14 hours.
bool is_tolerated_mtime_shift(const KnownFile& known, const ListedFile& listed) {
  if (known.size != listed.size || known.availability != listed.availability_word()) return false;
  // Equal times are no shift, so compare_with_row falls through to Unchanged or Returning.
  if (known.mtime_ms == listed.mtime_ms) return false;
  const std::uint64_t d = known.mtime_ms > listed.mtime_ms
                              ? static_cast<std::uint64_t>(known.mtime_ms) - static_cast<std::uint64_t>(listed.mtime_ms)
                              : static_cast<std::uint64_t>(listed.mtime_ms) - static_cast<std::uint64_t>(known.mtime_ms);
  if (d <= 2000) return true;
  constexpr std::uint64_t kHour = 3600000;
  // Adding 2000 before dividing lets a difference just under an hour count as that hour: d =
  // 3,598,500 gives 3,600,500, h = 1, remainder 500 < 4001, accepted; d = 3,601,500 gives
  // remainder 3,500, accepted; d = 3,595,000 gives h = 0, refused.
  const std::uint64_t h = (d + 2000) / kHour;
  return h >= 1 && h <= 14 && (d + 2000) % kHour < 4001;
}

// The shift check comes first, and only for FAT folders and rows not marked missing, because
// otherwise the differing mtime would report Changed. A missing row is Returning only when nothing
// differs; with any difference it is Changed.
RowComparison compare_with_row(const KnownFile& known, const ListedFile& listed, bool fat) {
  if (fat && !known.missing && is_tolerated_mtime_shift(known, listed)) return RowComparison::TimeShifted;
  if (listing_entry_changed(known, listed)) return RowComparison::Changed;
  return known.missing ? RowComparison::Returning : RowComparison::Unchanged;
}

// An injected fs_name lookup replaces the volume query; a name that cannot be found counts as not
// FAT.
bool is_fat_file_system(const std::filesystem::path& path, const FileSystemNameLookup& fs_name) {
  auto name = fs_name ? fs_name(path) : volume_identity_for_path(path);
  return name && is_fat_file_system_name(*name);
}

// A null lock means no locking: an empty guard comes back and the step goes ahead. The wait is
// timed as CommitGateWait; a lock error becomes a catalog error, and an empty result from the wait
// means the scan was cancelled.
CatalogResult<std::optional<WriterGuard>> lock_for_listing_step(const std::shared_ptr<WriterLock>& lock,
                                                                const std::atomic<bool>& cancel) {
  if (!lock) return std::optional<WriterGuard>{};
  TimingSpan span = start_timing_span(TimingStage::CommitGateWait);
  auto guard = lock_writer_until_cancelled(lock, cancel);
  end_timing_span(span);
  if (!guard) return std::unexpected(to_catalog_other_error(guard.error()));
  if (!*guard) return std::unexpected(CatalogError::other("scan cancelled"));
  return std::move(*guard);
}

// Runs writes inside one transaction while the writer guard is held, so each step commits or rolls
// back as a whole. A failing write rolls back and its own error is returned, the rollback's result
// being dropped; the guard is released on every path once the transaction ends.
CatalogResult<void> write_listing_step(Database& db, const std::shared_ptr<WriterLock>& lock,
                                       const std::atomic<bool>& cancel,
                                       const std::function<CatalogResult<void>()>& writes) {
  auto guard = lock_for_listing_step(lock, cancel);
  if (!guard) return std::unexpected(guard.error());
  CatalogResult<void> result;
  if (auto tx = Transaction::begin(db); !tx) {
    result = std::unexpected(tx.error());
  } else {
    result = writes();
    if (result) result = tx->commit();
    else (void)tx->rollback();
  }
  release_writer_guard(*guard);
  return result;
}

// Cloud-only files get metadata_state skipped and others pending; the only metadata seeded is a
// capture time taken from the file's mtime.
FileObservation observation_of(const ListedFile& file, std::int64_t now) {
  FileObservation o;
  o.rel_path = file.rel_path;
  o.name = file.name;
  o.ext = file.ext;
  o.is_video = file.is_video;
  o.size = file.size;
  o.mtime_ms = file.mtime_ms;
  o.availability = std::string(file.availability_word());
  o.metadata = apply_file_mtime_capture_time(MediaMetadata{}, file.mtime_ms);
  o.metadata_state = file.cloud_only ? "skipped" : "pending";
  o.scanned_at = now;
  return o;
}

CatalogResult<void> apply_listing_batch(Database& db, std::int64_t source_id, std::vector<ListedFile>& batch,
                                        const std::shared_ptr<WriterLock>& lock, FolderScanProgress& progress,
                                        FolderScanSummary& summary, const std::atomic<bool>& cancel) {
  if (batch.empty()) return {};
  // One timestamp for the whole batch, so every row it writes carries the same scanned_at.
  const std::int64_t now = unix_time_secs();
  auto written = write_listing_step(db, lock, cancel, [&]() -> CatalogResult<void> {
    for (const ListedFile& file : batch) {
      // The first failing upsert ends the loop, and every earlier row of the batch is rolled back
      // with it.
      if (auto id = upsert_file(db, source_id, observation_of(file, now)); !id) return std::unexpected(id.error());
    }
    return {};
  });
  if (!written) return written;
  for (const ListedFile& file : batch) {
    if (file.is_new) ++progress.new_files;
    else ++progress.changed;
    if (file.cloud_only) ++summary.cloud_placeholders;
  }
  // Cleared only after a commit; on failure the caller keeps the rows and no counter has moved.
  batch.clear();
  return {};
}

CatalogResult<std::vector<ListedFile>> accept_mtime_shifts(Database& db,
                                                           std::vector<std::pair<std::int64_t, ListedFile>> shifts,
                                                           const std::shared_ptr<WriterLock>& lock,
                                                           FolderScanSummary& summary, const std::atomic<bool>& cancel) {
  std::vector<ListedFile> refused;
  std::vector<std::pair<std::int64_t, std::int64_t>> accepted;  // (row id, new mtime)
  {
    // Only rows linked to content have a stored digest; a row without one, or a row that no longer
    // exists, is accepted without reading the file.
    auto digest_of = db.prepare("SELECT c.exact_digest FROM files f JOIN content c ON c.id = f.content_id WHERE f.id = ?1");
    if (!digest_of) return std::unexpected(digest_of.error());
    for (auto& [id, file] : shifts) {
      // On cancellation the loop stops, and the shifts not yet checked end up in neither accepted
      // nor refused.
      if (cancel.load()) break;
      digest_of->reset();
      digest_of->bind(1, id);
      auto row = digest_of->step();
      if (!row) return std::unexpected(row.error());
      std::optional<Blob> stored;
      if (*row) {
        auto value = digest_of->get<std::optional<Blob>>(0);
        if (!value) return std::unexpected(value.error());
        stored = std::move(*value);
      }
      if (!stored) {
        accepted.emplace_back(id, file.mtime_ms);
        continue;
      }
      // A hash failure or any digest mismatch refuses the shift; the file comes back with is_new
      // false, so apply_listing_batch would count it as changed rather than new.
      auto hashed = hash_file_blake3(file.path);
      if (hashed && stored->size() == hashed->digest.size() &&
          std::equal(stored->begin(), stored->end(), hashed->digest.begin())) {
        accepted.emplace_back(id, file.mtime_ms);
      } else {
        file.is_new = false;
        refused.push_back(std::move(file));
      }
    }
  }
  if (!accepted.empty()) {
    auto moved = write_listing_step(db, lock, cancel, [&]() -> CatalogResult<void> {
      // hashed_mtime_ms follows the new mtime only when the hash was current for the old size and
      // time, so a valid hash stays valid and a stale one stays stale. Example: mtime 5000 with
      // hashed_mtime 5000 both become 3605000; a hashed_mtime of 4000 stays 4000.
      auto update = db.prepare(
          "UPDATE files SET hashed_mtime_ms = CASE WHEN hashed_mtime_ms = mtime_ms AND hashed_size = size THEN ?2 "
          "ELSE hashed_mtime_ms END, mtime_ms = ?2 WHERE id = ?1");
      if (!update) return std::unexpected(update.error());
      for (const auto& [id, mtime] : accepted) {
        update->reset();
        update->bind(1, id).bind(2, mtime);
        if (auto done = update->run(); !done) return done;
      }
      return {};
    });
    if (!moved) return std::unexpected(moved.error());
  }
  // Counted only once the updates committed; refused shifts are returned for the caller to write
  // as ordinary changes.
  summary.mtime_shifts_accepted += accepted.size();
  return refused;
}

// All ids are restored in one transaction, so one failure rolls back every restore;
// set_file_missing receives no missing time here.
CatalogResult<void> restore_files(Database& db, const std::vector<std::int64_t>& ids,
                                  const std::shared_ptr<WriterLock>& lock, const std::atomic<bool>& cancel) {
  if (ids.empty()) return {};
  return write_listing_step(db, lock, cancel, [&]() -> CatalogResult<void> {
    const std::int64_t now = unix_time_secs();
    for (std::int64_t id : ids) {
      if (auto done = set_file_missing(db, id, std::nullopt, now); !done) return done;
    }
    return {};
  });
}

// Collects the rows the listing did not see. Rows already marked missing go into unseen_ids and
// also into already_missing so later steps can tell them apart. Unseen rows whose path could not
// be read, or that lie under an unlisted directory, are left out, because their absence was not
// shown.
MissingCollection collect_missing_file_ids(const FolderRows& rows, const std::unordered_set<std::string>& unreadable,
                                           const std::vector<std::string>& unlisted_directories) {
  MissingCollection out;
  std::string path;
  rows.for_each([&](std::string_view rel_path, const FolderRows::Row& row) {
    if (row.seen) return;
    if (row.missing) {
      out.unseen_ids.push_back(row.id);
      out.already_missing.insert(row.id);
      return;
    }
    // The same string is reused across rows for the lookup in the string set instead of building a
    // new one per row.
    path.assign(rel_path);
    if (unreadable.contains(path)) return;
    for (const auto& dir : unlisted_directories) {
      if (rel_path_within(rel_path, dir)) return;
    }
    out.unseen_ids.push_back(row.id);
  });
  return out;
}

// The result of recording is dropped, so a failed record never stops the listing.
void record_listing_skip(const FileErrorSink& sink, std::string_view kind, std::string_view path,
                         std::string_view message) {
  (void)record_file_error_text(sink, kind, path, message);
}

}  // namespace morvane::catalog

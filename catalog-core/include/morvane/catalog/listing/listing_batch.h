// The per-file side of a folder listing: the catalogue rows the listing
// compares with, the decision for one listed file (new, changed, unchanged,
// returning, or shifted in time on a FAT volume), and the writers that put
// listed files into the catalogue in batches of at most 500, each batch one
// transaction under the catalogue writer lock.
//
// A listing error on one entry never fails the listing: it becomes an item
// event, and the rows it may hide are kept from being counted missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/folder_scan/folder_scan_progress.h"
#include "morvane/catalog/listing/folder_rows.h"
#include "morvane/catalog/listing/listed_file.h"
#include "morvane/catalog/listing/listing_types.h"
#include "morvane/catalog/processing/processing_context.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::catalog {

inline constexpr std::size_t kListingBatchSize = 500;

// Every row of the folder, keyed by rel_path.
CatalogResult<KnownFiles> load_listed_files(Database& db, std::int64_t source_id);
// The same rows in the compact table a full listing keeps; with
// `with_identities` each row also keeps its stored file-system identity.
CatalogResult<FolderRows> load_folder_rows(Database& db, std::int64_t source_id, bool with_identities);

// Size, modification time or availability differ.
bool listing_entry_changed(const KnownFile& known, const ListedFile& listed);

// How a listed file stands against its path's row.
enum class RowComparison {
  Unchanged,
  Returning,    // unchanged, and its row is marked missing: restore it
  Changed,      // to be written again
  TimeShifted,  // only a tolerated FAT time shift: confirm it by the digest
};

// The one decision both listings make for a listed file that has a row. A
// shift is tolerated only on a FAT volume (`fat`) and only for a present row.
RowComparison compare_with_row(const KnownFile& known, const ListedFile& listed, bool fat);

// The row a listed file is written as: metadata pending (skipped for cloud
// placeholders) with the capture time taken from the modification time.
FileObservation observation_of(const ListedFile& file, std::int64_t now);

// Only the modification time moved, by at most 2000 ms or by 1 to 14 whole
// hours within 2000 ms (FAT keeps local time and 2-second steps).
bool is_tolerated_mtime_shift(const KnownFile& known, const ListedFile& listed);

// The file-system name (mountinfo's type, lower case) of the volume holding
// a path, or none. Tests hand their own.
using FileSystemNameLookup = std::function<std::optional<std::string>(const std::filesystem::path&)>;

bool is_fat_file_system(const std::filesystem::path& path, const FileSystemNameLookup& fs_name = {});

// Takes the catalogue writer lock for one write step: nullopt guard when
// there is no lock; Other "scan cancelled" when cancelled while waiting;
// Other with the lock's error text otherwise. The wait is timed as
// commit.gate_wait.
CatalogResult<std::optional<WriterGuard>> lock_for_listing_step(const std::shared_ptr<WriterLock>& lock,
                                                                const std::atomic<bool>& cancel);

// Runs `writes` in one transaction under the writer lock (taken as above):
// committed when they succeed, rolled back when they fail; the lock goes
// only after the transaction has ended.
CatalogResult<void> write_listing_step(Database& db, const std::shared_ptr<WriterLock>& lock,
                                       const std::atomic<bool>& cancel,
                                       const std::function<CatalogResult<void>()>& writes);

// Writes the batch with upsert_file in one transaction; only after the
// commit counts new and changed files into `progress`, cloud placeholders
// into `summary`, and empties the batch. An empty batch does nothing.
CatalogResult<void> apply_listing_batch(Database& db, std::int64_t source_id, std::vector<ListedFile>& batch,
                                        const std::shared_ptr<WriterLock>& lock, FolderScanProgress& progress,
                                        FolderScanSummary& summary, const std::atomic<bool>& cancel);

// Accepts tolerated shifts whose bytes still hash to the stored digest (or
// that have no digest yet) by moving the row's time (and a current hash's
// time) along; returns the files whose shift was refused, to be written as
// changed.
CatalogResult<std::vector<ListedFile>> accept_mtime_shifts(Database& db,
                                                           std::vector<std::pair<std::int64_t, ListedFile>> shifts,
                                                           const std::shared_ptr<WriterLock>& lock,
                                                           FolderScanSummary& summary, const std::atomic<bool>& cancel);

// Clears the missing mark of rows listed again unchanged (event
// "restored"), in one transaction under the writer lock.
CatalogResult<void> restore_files(Database& db, const std::vector<std::int64_t>& ids,
                                  const std::shared_ptr<WriterLock>& lock, const std::atomic<bool>& cancel);

struct MissingCollection {
  std::vector<std::int64_t> unseen_ids;
  std::unordered_set<std::int64_t> already_missing;
};

// Rows whose path was not listed (not marked `seen`): every row already
// marked missing, and any other row whose path is neither unreadable nor at
// or below an unlisted directory.
MissingCollection collect_missing_file_ids(const FolderRows& rows, const std::unordered_set<std::string>& unreadable,
                                           const std::vector<std::string>& unlisted_directories);

// Listing item events ("stat", "walk", "cache", "link"); nothing while the
// scan is being cancelled or without a sink.
void record_listing_skip(const FileErrorSink& sink, std::string_view kind, std::string_view path,
                         std::string_view message);

}  // namespace morvane::catalog

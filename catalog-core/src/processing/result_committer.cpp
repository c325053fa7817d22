// Batch writes of a processing run (see the header). Runs on the scan
// thread only; the counters it adds to are the planner's.
#include "morvane/catalog/processing/result_committer.h"

#include <sqlite3.h>

#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/fingerprint/fingerprint_rows.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/file_records/media_metadata_rows.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/processing/scan_writer_gate.h"
#include "morvane/catalog/inference/sscd_descriptor.h"

namespace morvane::catalog {

bool commit_due(std::size_t pending, std::size_t sscd_inputs, bool final,
                std::chrono::steady_clock::duration since_last_flush) {
  // An empty batch is never due, even on the final call. Otherwise any one trigger is enough: for
  // example, 3 pending results with final set commit at once, whatever the batch size and SSCD
  // limits.
  if (pending == 0) return false;
  return pending >= kCommitBatchResults || sscd_inputs >= kCommitBatchSscdInputs || final ||
         since_last_flush >= kCommitInterval;
}

// The five pivot algorithms share one parameter text. A descriptor algorithm takes the loaded
// model's text, and sscd without a model falls back to kSscdParams. Any other algorithm, such as
// vsscd with no models, gets an empty text.
std::string fingerprint_params(std::string_view algo, const MediaSettings* media) {
  if (algo == "pdq" || algo == "p_hash" || algo == "d_hash" || algo == "wavelet" || algo == "zernike") {
    return std::string(kPivotFingerprintParams);
  }
  if (media && media->models) {
    if (auto text = descriptor_params_text(algo, *media->models)) return *text;
  }
  if (algo == "sscd") return std::string(kSscdParams);
  return "";
}

namespace {

// The size and mtime a result was computed from. Each write below matches them against the files
// row, so a file that changed since it was read gets none of the stale results.
struct Version {
  std::int64_t file_id;
  std::int64_t size;
  std::int64_t mtime_ms;
};

// Results grouped by kind, so that write_batch prepares each statement once and runs it over all
// its rows.
struct SortedBatch {
  std::vector<std::int64_t> skipped;
  std::vector<std::pair<Version, MetadataUpdate>> metadata;
  std::vector<std::pair<Version, FingerprintEntry>> fingerprints;
  std::vector<ThumbnailRecord> thumbnails;
  std::vector<std::pair<Version, std::string>> thumbnail_failures;
};

// A skip can come from the result itself or from its in-flight unit.
bool skip_requested(const FileWorkResult& r) {
  return r.skipped || (r.in_flight && r.in_flight->skip_requested());
}

// Metadata counts as done only when it did not also fail. An unreadable file adds to the total and
// to its kind's count. Per-algorithm counts cover only the algorithms processing_algo_index knows,
// and an entry without a value counts as failed.
void count_result(const FileWorkResult& r, ProcessingCounters& c) {
  if (r.metadata && !r.metadata_failed) ++c.metadata_done;
  if (r.metadata_failed) ++c.metadata_failed;
  if (r.fingerprinted) ++c.fingerprints_done;
  if (r.fingerprint_failed) ++c.fingerprints_failed;
  if (r.thumbnail) ++c.thumbnails_done;
  if (r.thumbnail_error) ++c.thumbnails_failed;
  if (r.unreadable) {
    ++c.unreadable;
    ++(r.is_video ? c.unreadable_videos : c.unreadable_photos);
  }
  if (r.stale) ++c.stale;
  for (const auto& e : r.fingerprints) {
    if (auto i = processing_algo_index(e.algo)) ++(e.value ? c.algorithms[*i].done : c.algorithms[*i].failed);
  }
}

// Steps run in order, and the order matters: blake3 writes set content_id and hashed_size/mtime,
// which the fingerprint step reads back. Fingerprints of a file hashed in this same batch
// therefore find its content. Any error returns before the commit.
CatalogResult<void> write_batch(Database& db, const SortedBatch& sorted, const MediaSettings* media) {
  {
    auto skip = db.prepare(
        "INSERT OR REPLACE INTO scan_skipped(file_id,skipped_at,reason) VALUES(?1,?2,'Skipped by user during scan')");
    if (!skip) return std::unexpected(skip.error());
    // Skip rows are written before the transaction begins, one statement each. REPLACE keeps a
    // single row per file and refreshes its time.
    for (auto id : sorted.skipped) {
      skip->reset();
      skip->bind(1, id).bind(2, unix_time_secs());
      if (auto done = skip->run(); !done) return std::unexpected(done.error());
    }
  }
  // One timestamp is used for every row of the batch.
  const std::int64_t now = unix_time_secs();
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());

  auto metadata_id = db.prepare("SELECT metadata_id FROM files WHERE id = ?1 AND size = ?2 AND mtime_ms = ?3");
  if (!metadata_id) return std::unexpected(metadata_id.error());
  for (const auto& [v, update] : sorted.metadata) {
    metadata_id->reset();
    metadata_id->bind(1, v.file_id).bind(2, v.size).bind(3, v.mtime_ms);
    auto row = metadata_id->step();
    if (!row) return std::unexpected(row.error());
    // No row means the file is gone or its size or mtime changed, so its metadata is dropped.
    if (!*row || metadata_id->is_null(0)) continue;
    const std::int64_t id = metadata_id->column_int64(0);
    // Resets the read before storing, so the select does not stay open while the store writes.
    metadata_id->reset();
    if (auto stored = store_exiftool_metadata(db, id, update.metadata, update.state, now); !stored) {
      return std::unexpected(stored.error());
    }
  }

  // Records which version failed to hash. Planning then treats the hash as current (hash_failed=1)
  // until the file changes, so the same version is not retried.
  auto hash_failed = db.prepare(
      "UPDATE files SET content_id = NULL, hashed_size = ?2, hashed_mtime_ms = ?3, hash_failed = 1 WHERE id = ?1 "
      "AND size = ?2 AND mtime_ms = ?3");
  if (!hash_failed) return std::unexpected(hash_failed.error());
  for (const auto& [v, entry] : sorted.fingerprints) {
    if (entry.algo != "blake3") continue;
    if (!entry.value) {
      hash_failed->reset();
      hash_failed->bind(1, v.file_id).bind(2, v.size).bind(3, v.mtime_ms);
      if (auto done = hash_failed->run(); !done) return std::unexpected(done.error());
      continue;
    }
    // A successful hash makes sure a content row exists for the digest and size, then links the
    // file to it at this version.
    auto content = ensure_content(db, *entry.value, v.size);
    if (!content) return std::unexpected(content.error());
    if (auto linked = link_file_content(db, v.file_id, *content, v.size, v.mtime_ms, now); !linked) {
      return std::unexpected(linked.error());
    }
  }

  // Requires the hashed version to equal the current one, so fingerprints never attach to the
  // content of an older version of the file.
  auto content_of = db.prepare(
      "SELECT content_id FROM files WHERE id = ?1 AND size = ?2 AND mtime_ms = ?3 AND hashed_size = ?2 AND "
      "hashed_mtime_ms = ?3");
  if (!content_of) return std::unexpected(content_of.error());
  auto upsert = db.prepare(
      "INSERT INTO content_fingerprint (content_id, algo, version, params, value, computed_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6) ON CONFLICT(content_id, algo, version) DO UPDATE SET value = excluded.value, params = "
      "excluded.params, computed_at = excluded.computed_at");
  if (!upsert) return std::unexpected(upsert.error());
  // Files without current content (unhashed, failed, or changed) get no fingerprint rows.
  for (const auto& [v, entry] : sorted.fingerprints) {
    if (entry.algo == "blake3") continue;
    content_of->reset();
    content_of->bind(1, v.file_id).bind(2, v.size).bind(3, v.mtime_ms);
    auto row = content_of->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || content_of->is_null(0)) continue;
    const std::int64_t content_id = content_of->column_int64(0);
    content_of->reset();
    upsert->reset();
    upsert->bind(1, content_id).bind(2, entry.algo).bind(3, kFingerprintVersion);
    upsert->bind(4, entry.params ? *entry.params : fingerprint_params(entry.algo, media));
    // A NULL value still writes a row for the algorithm. The planner's presence sum counts rows
    // regardless of value, so a failed algorithm is not planned again for that content.
    if (entry.value) {
      upsert->bind(5, *entry.value);
    } else {
      upsert->bind_null(5);
    }
    upsert->bind(6, now);
    if (auto done = upsert->run(); !done) return std::unexpected(done.error());
  }

  // The SELECT from files inserts nothing when the file row no longer exists. An existing
  // thumbnail of the file is overwritten.
  auto thumb = db.prepare(
      "INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) SELECT id, "
      "?2, ?3, ?4, ?5, ?6, ?7 FROM files WHERE id = ?1 ON CONFLICT(file_id) DO UPDATE SET kind = excluded.kind, "
      "blob_key = excluded.blob_key, bytes = excluded.bytes, source_size = excluded.source_size, source_mtime_ms = "
      "excluded.source_mtime_ms, created_at = excluded.created_at");
  if (!thumb) return std::unexpected(thumb.error());
  auto clear_failure = db.prepare(
      "UPDATE files SET thumbnail_failed_size=NULL, thumbnail_failed_mtime_ms=NULL, thumbnail_failure=NULL WHERE "
      "id=?1 AND size=?2 AND mtime_ms=?3");
  if (!clear_failure) return std::unexpected(clear_failure.error());
  for (const auto& t : sorted.thumbnails) {
    thumb->reset();
    thumb->bind(1, t.file_id).bind(2, t.kind).bind(3, t.blob_key).bind(4, t.bytes).bind(5, t.source_size);
    thumb->bind(6, t.source_mtime_ms).bind(7, now);
    if (auto done = thumb->run(); !done) return std::unexpected(done.error());
    // A stored failure is cleared only when the thumbnail was made from the file's current size
    // and mtime.
    clear_failure->reset();
    clear_failure->bind(1, t.file_id).bind(2, t.source_size).bind(3, t.source_mtime_ms);
    if (auto done = clear_failure->run(); !done) return std::unexpected(done.error());
  }

  auto failure = db.prepare(
      "UPDATE files SET thumbnail_failed_size=?2, thumbnail_failed_mtime_ms=?3, thumbnail_failure=?4 WHERE id=?1 "
      "AND size=?2 AND mtime_ms=?3");
  if (!failure) return std::unexpected(failure.error());
  // Stores the failing version, so planning treats the failure as current only while the file is
  // unchanged.
  for (const auto& [v, text] : sorted.thumbnail_failures) {
    failure->reset();
    failure->bind(1, v.file_id).bind(2, v.size).bind(3, v.mtime_ms).bind(4, text);
    if (auto done = failure->run(); !done) return std::unexpected(done.error());
  }
  return tx->commit();
}

}  // namespace

CatalogResult<void> checkpoint_catalog_wal(Database& db) {
  // A short 200 ms busy wait keeps the checkpoint from stalling the scan thread. The normal
  // timeout is restored even when the checkpoint fails, and an error restoring it takes
  // precedence.
  if (int rc = sqlite3_busy_timeout(db.handle(), 200); rc != SQLITE_OK) return std::unexpected(db.last_error());
  CatalogResult<void> checkpoint{};
  if (auto stmt = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)"); !stmt) {
    checkpoint = std::unexpected(stmt.error());
  } else {
    auto stepped = stmt->step();
    if (!stepped) checkpoint = std::unexpected(stepped.error());
  }
  if (int rc = sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs); rc != SQLITE_OK) {
    return std::unexpected(db.last_error());
  }
  return checkpoint;
}

CatalogResult<std::size_t> commit_file_results(CommitBatch& batch, Database& db, ProcessingCounters& counters,
                                               bool final, const std::atomic<bool>& cancel,
                                               std::chrono::steady_clock::time_point now) {
  auto& pending = batch.pending_results;
  if (pending.empty()) return 0;
  // On cancel the pending results are dropped unwritten and uncounted.
  if (cancel.load()) {
    pending.clear();
    return 0;
  }
  std::size_t inputs = 0;
  for (const auto& r : pending) inputs += r.sscd_input.has_value();
  // Clamps to zero when the given time is not after the last flush.
  const auto elapsed = now > batch.last_flush ? now - batch.last_flush : std::chrono::steady_clock::duration::zero();
  if (!commit_due(pending.size(), inputs, final, elapsed)) return 0;

  // Skipped results lose their SSCD input, so they take no place in the embedding batch.
  for (auto& r : pending) {
    if (skip_requested(r)) {
      r.sscd_input.reset();
      r.sscd_prepared = false;
    }
  }

  const MediaSettings* media = batch.context->media_settings ? &*batch.context->media_settings : nullptr;
  // All SSCD pictures of the batch are embedded in one call, in the order of the results that hold
  // an input.
  if (media && media->sscd_loaded()) {
    std::vector<std::vector<std::uint8_t>> pictures;
    for (auto& r : pending) {
      if (r.sscd_input) {
        pictures.push_back(std::move(*r.sscd_input));
        r.sscd_input.reset();
      }
    }
    if (!pictures.empty()) {
      for (auto& r : pending) {
        if (r.sscd_prepared && r.in_flight && r.in_flight->unit) r.in_flight->unit->set_activity("fingerprint.sscd_embed");
      }
      auto span = start_timing_span(TimingStage::FingerprintSscdEmbed);
      auto embedded = embed_sscd(*media->models->sscd, std::span<const std::vector<std::uint8_t>>(pictures));
      end_timing_span(span);
      // i walks the embeddings in gathering order. A failed or short embedding leaves the value
      // empty, which is stored as a failed sscd row.
      std::size_t i = 0;
      for (auto& r : pending) {
        if (!r.sscd_prepared) continue;
        r.sscd_prepared = false;
        FingerprintEntry entry{"sscd", std::nullopt};
        if (embedded && i < embedded->size()) {
          entry.value = float_vector_bytes((*embedded)[i]);
        }
        ++i;
        r.fingerprints.push_back(std::move(entry));
      }
    }
  }
  // Cancel is checked again because the embedding can take long.
  if (cancel.load()) {
    pending.clear();
    return 0;
  }

  SortedBatch sorted;
  // Moves the results out, so pending is empty from here on even when a later step fails.
  std::vector<FileWorkResult> taken = std::move(pending);
  pending.clear();
  for (auto& r : taken) {
    if (skip_requested(r)) {
      sorted.skipped.push_back(r.file_id);
      continue;
    }
    count_result(r, counters);
    const Version v{r.file_id, r.size, r.mtime_ms};
    if (r.metadata) sorted.metadata.emplace_back(v, std::move(*r.metadata));
    for (auto& e : r.fingerprints) sorted.fingerprints.emplace_back(v, std::move(e));
    if (r.thumbnail) sorted.thumbnails.push_back(std::move(*r.thumbnail));
    // Transient thumbnail errors are not stored, so the next scan plans the thumbnail again.
    if (r.thumbnail_error && !r.thumbnail_error_transient) sorted.thumbnail_failures.emplace_back(v, *r.thumbnail_error);
  }
  const std::size_t count = taken.size();
  taken.clear();  // every file leaves the in-flight list here

  auto gate = enter_scan_writer_gate(batch.context->writer_lock, cancel);
  if (!gate) return std::unexpected(gate.error());
  // A cancel while waiting for the writer gate drops the batch, although its results have already
  // been counted.
  if (gate->cancelled) return 0;

  {
    auto span = start_timing_span(TimingStage::CommitWrite);
    if (auto written = write_batch(db, sorted, media); !written) return std::unexpected(written.error());
  }
  const auto after = std::chrono::steady_clock::now();
  // Checkpoints at most once per kCheckpointInterval; a failed checkpoint is ignored and retried
  // after the next interval.
  if (after - batch.last_checkpoint >= kCheckpointInterval) {
    auto span = start_timing_span(TimingStage::CommitCheckpoint);
    (void)checkpoint_catalog_wal(db);
    batch.last_checkpoint = after;
  }
  batch.last_flush = after;
  release_writer_guard(gate->guard);
  // The count includes skipped files, since every taken result leaves the pending list.
  return count;
}

}  // namespace morvane::catalog

// Folder catalogue states and their summaries.
//
// Invariants: the recount counts without any lock and takes the agent
// writer lock only for its upsert; summary writes only try the catalogue
// writer lock and run after the agent lock is released, so no operation
// here holds both. The summary bookkeeping mutex is held only to look up and
// to record, never across database work.
#include "morvane/agent/folders/folder_catalog_state.h"

#include <sqlite3.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "folders/folder_lookup.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/rows/row_readers.h"
#include "morvane/catalog/database/interrupt_watcher.h"

namespace morvane::agent {
namespace {

using folders_detail::unknown_folder;

using catalog::Database;
using catalog::Statement;

// Unforced summary writes for one folder are thinned to at most one per 10 seconds. Forced writes
// and dirty folders bypass this.
constexpr auto kSummaryInterval = std::chrono::seconds(10);
// This is how long SQLite waits on a locked catalogue during a summary write before the write
// fails, so a summary never stalls its caller for long.
constexpr int kSummaryBusyTimeoutMs = 200;

// Negative counts are clamped to 0 for the unsigned pipeline fields.
std::uint64_t unsigned_count(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

AgentResult<FolderCatalogState> read_state_row(const Statement& row) {
  RowReader r(row);
  // Columns are read by position. The designated members, which must follow declaration order,
  // must therefore stay in the column order of the SELECT in list_folder_catalog_states; braced
  // initialisers evaluate left to right.
  FolderCatalogState s{
      .folder_id = r.text(),
      .path = r.text(),
      .label = r.optional_text(),
      .last_scanned_at = r.optional_integer(),
      .data_version = r.count(),
      .files = r.count(),
      .photos = r.count(),
      .videos = r.count(),
      .bytes = r.count(),
      .metadata_total = r.count(),
      .metadata_done = r.count(),
      .metadata_failed = r.count(),
      .thumbnails_total = r.count(),
      .thumbnails_done = r.count(),
      .thumbnails_failed = r.count(),
      .pipeline = read_stored_pipeline(r.text()),
      .scan_phase = r.text(),
      .scan_found = r.count(),
      .scan_done = r.count(),
      .scan_total = r.count(),
      .scan_errors = r.count(),
      .scan_message = r.text(),
      .updated_at = r.integer(),  // as stored, even negative
      .reconciled_at = r.optional_integer(),
      .suggested_access_roots = parse_access_roots(r.text()),
      .scan_interval_seconds = r.count(),
  };
  // finish returns the reader's first error instead of the state if any column failed.
  return r.finish(std::move(s));
}

// The integer columns of a counting statement's one row, negatives as 0.
template <std::size_t N>
AgentResult<std::array<std::int64_t, N>> count_row(Database& db, std::string_view sql, auto&&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  int index = 0;
  (stmt->bind(++index, args), ...);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A counting query that yields no row is an error, not a row of zeros.
  if (!*row) return fail(no_rows_error());
  RowReader r(*stmt);
  std::array<std::int64_t, N> out{};
  for (auto& v : out) v = r.count();
  return r.finish(out);
}

// An always stage is reported even with no fingerprint rows. The others appear only once at least
// one row exists for the folder.
struct FingerprintStage {
  std::string_view algo;
  std::string_view kind;
  bool always;
};
constexpr FingerprintStage kFingerprintStages[] = {
    {"pdq", "photo", true},       {"p_hash", "photo", false}, {"d_hash", "photo", false},
    {"wavelet", "photo", false},  {"zernike", "photo", false}, {"sscd", "photo", true},
    {"dinohash", "photo", false}, {"vsscd", "video", true},   {"vdino", "video", false},
};

struct FolderCounts {
  std::int64_t files = 0, photos = 0, videos = 0, bytes = 0;
  // available counts present files that are not cloud_only. It serves as the total for the
  // metadata and thumbnail stages.
  std::int64_t available = 0;
  StageCounters metadata, thumbnails;
  SourcePipeline pipeline;
};

AgentResult<FolderCounts> count_folder(Database& db, std::int64_t source_id) {
  FolderCounts c;
  // One pass over present files (missing_at NULL) gives seven totals: all files, per kind, bytes,
  // and available files overall and per kind.
  auto present = count_row<7>(
      db,
      "SELECT COUNT(*), COALESCE(SUM(kind='photo'),0), COALESCE(SUM(kind='video'),0), COALESCE(SUM(size),0), "
      "COALESCE(SUM(availability<>'cloud_only'),0), COALESCE(SUM(availability<>'cloud_only' AND kind='photo'),0), "
      "COALESCE(SUM(availability<>'cloud_only' AND kind='video'),0) FROM files WHERE source_id=?1 AND missing_at IS "
      "NULL",
      source_id);
  if (!present) return std::unexpected(present.error());
  const auto [files, photos, videos, bytes, available, available_photos, available_videos] = *present;
  c.files = files;
  c.photos = photos;
  c.videos = videos;
  c.bytes = bytes;
  c.available = available;

  // done and failed of the metadata, thumbnail and content-digest stages,
  // over the available files: a thumbnail (or its failure) and a digest
  // count only when made from the file's current size and time.
  static constexpr std::string_view kStageCounts[] = {
      "SELECT COALESCE(SUM(m.state NOT IN ('pending','error')),0), COALESCE(SUM(m.state='error'),0) FROM files f JOIN "
      "media_metadata m ON m.id=f.metadata_id WHERE f.source_id=?1 AND f.missing_at IS NULL AND "
      "f.availability<>'cloud_only'",
      "SELECT COALESCE(SUM(t.file_id IS NOT NULL AND t.source_size=f.size AND t.source_mtime_ms=f.mtime_ms),0), "
      "COALESCE(SUM(f.thumbnail_failure IS NOT NULL AND f.thumbnail_failed_size=f.size AND "
      "f.thumbnail_failed_mtime_ms=f.mtime_ms),0) FROM files f LEFT JOIN thumbnails t ON t.file_id=f.id WHERE "
      "f.source_id=?1 AND f.missing_at IS NULL AND f.availability<>'cloud_only'",
      "SELECT COALESCE(SUM(content_id IS NOT NULL AND hashed_size=size AND hashed_mtime_ms=mtime_ms),0), "
      "COALESCE(SUM(hash_failed=1 AND NOT (content_id IS NOT NULL AND hashed_size=size AND "
      "hashed_mtime_ms=mtime_ms)),0) FROM files WHERE source_id=?1 AND missing_at IS NULL AND "
      "availability<>'cloud_only'",
  };
  std::array<std::array<std::int64_t, 2>, 3> stage{};
  for (std::size_t i = 0; i < stage.size(); ++i) {
    auto counted = count_row<2>(db, kStageCounts[i], source_id);
    if (!counted) return std::unexpected(counted.error());
    stage[i] = *counted;
  }
  const auto& [metadata, thumbnails, hashed] = stage;
  // The metadata and thumbnail counters are {total, done, failed}, with available as the total.
  c.metadata = {available, metadata[0], metadata[1]};
  c.thumbnails = {available, thumbnails[0], thumbnails[1]};

  SourcePipeline& p = c.pipeline;
  p.files = unsigned_count(files);
  p.photos = unsigned_count(photos);
  p.videos = unsigned_count(videos);
  p.bytes = unsigned_count(bytes);
  p.metadata = {"metadata", unsigned_count(available), unsigned_count(metadata[0]), unsigned_count(metadata[1])};
  p.thumbnails = {"thumbnails", unsigned_count(available), unsigned_count(thumbnails[0]),
                  unsigned_count(thumbnails[1])};
  // The content-digest stage is always the first hash entry and is labelled blake3.
  p.hashes.push_back({"blake3", unsigned_count(available), unsigned_count(hashed[0]), unsigned_count(hashed[1])});

  for (const auto& stage : kFingerprintStages) {
    // This counts version-1 fingerprint rows for available files of the stage's kind whose digest
    // matches the file's current size and time. A row with a NULL value counts as failed.
    auto rows = count_row<2>(
        db,
        "SELECT COUNT(*), COALESCE(SUM(h.value IS NULL),0) FROM files f JOIN content_fingerprint h ON "
        "h.content_id=f.content_id AND h.algo=?2 AND h.version=?3 WHERE f.source_id=?1 AND f.missing_at IS NULL AND "
        "f.availability<>'cloud_only' AND f.kind=?4 AND f.hashed_size=f.size AND f.hashed_mtime_ms=f.mtime_ms",
        source_id, stage.algo, 1, stage.kind);
    if (!rows) return std::unexpected(rows.error());
    const auto [with_row, failed_rows] = *rows;
    // An optional algorithm with no rows at all is left out of the pipeline.
    if (with_row == 0 && !stage.always) continue;
    // A file of this kind whose digest failed has no current content, so it counts as failed for
    // every fingerprint stage of that kind.
    auto hash_failures = count_row<1>(
        db,
        "SELECT COUNT(*) FROM files WHERE source_id=?1 AND missing_at IS NULL AND availability<>'cloud_only' AND "
        "kind=?2 AND hash_failed=1 AND NOT (content_id IS NOT NULL AND hashed_size=size AND hashed_mtime_ms=mtime_ms)",
        source_id, stage.kind);
    if (!hash_failures) return std::unexpected(hash_failures.error());
    const std::int64_t total = stage.kind == "photo" ? available_photos : available_videos;
    // For example, 10 available photos, 6 rows of which 1 is NULL, and 2 digest failures give
    // total 10, done 5 and failed 3.
    p.hashes.push_back({std::string(stage.algo), unsigned_count(total), unsigned_count(with_row - failed_rows),
                        unsigned_count(failed_rows + (*hash_failures)[0])});
  }
  return c;
}

std::string activity_text(const AgentStore& store, std::string_view folder_id) {
  auto operations = store.shared->operations();
  // Without an operations registry the activity column gets an empty JSON object. Otherwise
  // invalid UTF-8 is replaced rather than thrown.
  if (!operations) return "{}";
  return operations->folder_activity(folder_id).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

AgentResult<void> insert_summary(Database& db, const FolderCatalogState& s, const std::string& activity) {
  // The upsert is keyed by (owner_id, folder_uuid), with the folder id bound as folder_uuid.
  // tracking_state and catalog_as_of are not bound; subqueries read them from fs_watch_state for
  // the owner-0 source that carries that uuid, and they are NULL when there is none.
  auto stmt = db.prepare(
      "INSERT INTO folder_summaries (folder_uuid, path, label, last_scanned_at, files, photos, videos, bytes, "
      "metadata_total, metadata_done, metadata_failed, thumbnails_total, thumbnails_done, thumbnails_failed, "
      "pipeline_json, scan_phase, scan_found, scan_done, scan_total, scan_errors, scan_message, updated_at, "
      "tracking_state, catalog_as_of, activity_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, (SELECT w.state FROM fs_watch_state w JOIN sources s ON s.id = "
      "w.source_id WHERE s.owner_id = 0 AND s.folder_uuid = ?1), (SELECT COALESCE(w.catalog_as_of, "
      "w.last_full_reconcile_at) FROM fs_watch_state w JOIN sources s ON s.id = w.source_id WHERE s.owner_id = 0 AND "
      "s.folder_uuid = ?1), ?23) ON CONFLICT(owner_id, folder_uuid) DO UPDATE SET path = excluded.path, label = "
      "excluded.label, last_scanned_at = excluded.last_scanned_at, files = excluded.files, photos = excluded.photos, "
      "videos = excluded.videos, bytes = excluded.bytes, metadata_total = excluded.metadata_total, metadata_done = "
      "excluded.metadata_done, metadata_failed = excluded.metadata_failed, thumbnails_total = "
      "excluded.thumbnails_total, thumbnails_done = excluded.thumbnails_done, thumbnails_failed = "
      "excluded.thumbnails_failed, pipeline_json = excluded.pipeline_json, scan_phase = excluded.scan_phase, "
      "scan_found = excluded.scan_found, scan_done = excluded.scan_done, scan_total = excluded.scan_total, "
      "scan_errors = excluded.scan_errors, scan_message = excluded.scan_message, updated_at = excluded.updated_at, "
      "tracking_state = excluded.tracking_state, catalog_as_of = excluded.catalog_as_of, activity_json = "
      "excluded.activity_json");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, s.folder_id).bind(2, s.path).bind(3, s.label).bind(4, s.last_scanned_at);
  // The order matches the columns files through thumbnails_failed, bound to ?5 through ?14. Keep
  // this array and the column list in step.
  const std::int64_t counts[] = {s.files,          s.photos,           s.videos,          s.bytes,
                                 s.metadata_total, s.metadata_done,    s.metadata_failed, s.thumbnails_total,
                                 s.thumbnails_done, s.thumbnails_failed};
  for (int i = 0; i < 10; ++i) stmt->bind(5 + i, counts[i]);
  stmt->bind(15, write_pipeline_json(s.pipeline));
  stmt->bind(16, s.scan_phase).bind(17, s.scan_found).bind(18, s.scan_done).bind(19, s.scan_total);
  stmt->bind(20, s.scan_errors).bind(21, s.scan_message).bind(22, s.updated_at).bind(23, activity);
  return from_catalog(stmt->run());
}

// Whether this unforced write comes too soon after the folder's last one.
bool throttled(AgentStoreShared& shared, std::string_view folder_id, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(shared.summary_mutex);
  // A dirty folder, which has a forced write still pending, is never throttled, and neither is a
  // folder never written. For a last write at t, a now of t+4s gives true and t+10s gives false. A
  // now earlier than the recorded time also counts as too soon.
  if (shared.summary_dirty.contains(folder_id)) return false;
  auto it = shared.summary_written_at.find(folder_id);
  if (it == shared.summary_written_at.end()) return false;
  return now < it->second || now - it->second < kSummaryInterval;
}

}  // namespace

AgentResult<std::vector<FolderCatalogState>> list_folder_catalog_states(const std::filesystem::path& agent_path) {
  auto db = open_agent_db(agent_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(
      "SELECT s.folder_id,s.path,s.label,s.last_scanned_at,s.data_version,s.files,s.photos,s.videos,s.bytes,s."
      "metadata_total,s.metadata_done,s.metadata_failed,s.thumbnails_total,s.thumbnails_done,s.thumbnails_failed,s."
      "pipeline_json,s.scan_phase,s.scan_found,s.scan_done,s.scan_total,s.scan_errors,s.scan_message,s.updated_at,s."
      "reconciled_at,f.suggested_access_roots,f.scan_interval_seconds FROM folder_catalog_state s JOIN folders f "
      "USING(folder_id) ORDER BY s.folder_id");
  if (!stmt) return fail(stmt.error());
  return read_rows(*stmt, read_state_row);
}

AgentResult<FolderCatalogState> find_folder_catalog_state(const std::filesystem::path& agent_path,
                                                          std::string_view folder_id) {
  return folders_detail::pick_folder(list_folder_catalog_states(agent_path), folder_id);
}

AgentResult<FolderCatalogState> refresh_folder_catalog_state(const AgentStore& store, std::string_view folder_id,
                                                             std::shared_ptr<const std::atomic<bool>> cancel) {
  auto folder = find_agent_folder(store, folder_id);
  if (!folder) return std::unexpected(folder.error());

  FolderCounts counts;
  {
    auto catalog_db = open_catalog_read_only(store.catalog_path);
    if (!catalog_db) return std::unexpected(catalog_db.error());
    // The watcher, when cancel is given, interrupts the counting queries once cancel is set. It
    // goes out of scope with the read-only handle before anything is written.
    std::optional<catalog::InterruptWatcher> watcher;
    if (cancel) watcher.emplace(catalog::spawn_interrupt_watcher(*catalog_db, std::move(cancel)));
    auto counted = count_folder(*catalog_db, folder->catalog_source_id);
    if (!counted) return std::unexpected(counted.error());
    counts = std::move(*counted);
  }
  const std::string pipeline = write_pipeline_json(counts.pipeline);
  const std::int64_t now = store.now_secs();
  auto stored = write_agent_db(store, [&](Database& db) -> AgentResult<void> {
    // Only the count columns are written, so on conflict the scan_* columns keep their values.
    // updated_at and reconciled_at both take ?17, and data_version comes from the source's sync
    // version.
    auto stmt = db.prepare(
        "INSERT INTO folder_catalog_state(folder_id,path,label,last_scanned_at,data_version,files,photos,videos,bytes,"
        "metadata_total,metadata_done,metadata_failed,thumbnails_total,thumbnails_done,thumbnails_failed,pipeline_"
        "json,updated_at,reconciled_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?17) ON "
        "CONFLICT(folder_id) DO UPDATE SET path=excluded.path,label=excluded.label,last_scanned_at=excluded.last_"
        "scanned_at,data_version=excluded.data_version,files=excluded.files,photos=excluded.photos,videos=excluded."
        "videos,bytes=excluded.bytes,metadata_total=excluded.metadata_total,metadata_done=excluded.metadata_done,"
        "metadata_failed=excluded.metadata_failed,thumbnails_total=excluded.thumbnails_total,thumbnails_done="
        "excluded.thumbnails_done,thumbnails_failed=excluded.thumbnails_failed,pipeline_json=excluded.pipeline_json,"
        "updated_at=excluded.updated_at,reconciled_at=excluded.reconciled_at");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, folder->folder_id).bind(2, folder->source.path).bind(3, folder->source.label);
    stmt->bind(4, folder->source.last_scanned_at).bind(5, static_cast<std::int64_t>(folder->sync_version));
    stmt->bind(6, counts.files).bind(7, counts.photos).bind(8, counts.videos).bind(9, counts.bytes);
    stmt->bind(10, counts.metadata.total).bind(11, counts.metadata.done).bind(12, counts.metadata.failed);
    stmt->bind(13, counts.thumbnails.total).bind(14, counts.thumbnails.done).bind(15, counts.thumbnails.failed);
    stmt->bind(16, pipeline).bind(17, now);
    return from_catalog(stmt->run());
  });
  if (!stored) return std::unexpected(stored.error());
  // The summary is forced so that a recount reaches the catalogue copy despite throttling. The
  // state is then re-read from the agent database.
  if (auto summary = write_folder_summary(store, folder_id, /*force=*/true); !summary) {
    return std::unexpected(summary.error());
  }
  return find_folder_catalog_state(store.agent_path, folder_id);
}

bool is_closing_scan_phase(std::string_view phase) {
  return phase == "done" || phase == "cancelled" || phase == "failed";
}

AgentResult<void> update_folder_scan_state(const AgentStore& store, const ScanStateUpdate& update) {
  std::optional<std::string> pipeline;
  if (update.pipeline) pipeline = write_pipeline_json(*update.pipeline);
  auto changed = write_agent_db(store, [&](Database& db) -> AgentResult<std::int64_t> {
    // The scan fields are always overwritten. COALESCE keeps the stored counters and pipeline when
    // a bound value is NULL, which bind_counters binds for absent counters.
    auto stmt = db.prepare(
        "UPDATE folder_catalog_state SET scan_phase=?1,scan_found=?2,scan_done=?3,scan_total=?4,scan_errors=?5,scan_"
        "message=?6,metadata_total=COALESCE(?7,metadata_total),metadata_done=COALESCE(?8,metadata_done),metadata_"
        "failed=COALESCE(?9,metadata_failed),pipeline_json=COALESCE(?10,pipeline_json),thumbnails_total=COALESCE(?"
        "11,thumbnails_total),thumbnails_done=COALESCE(?12,thumbnails_done),thumbnails_failed=COALESCE(?13,"
        "thumbnails_failed),updated_at=?14 WHERE folder_id=?15");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, update.phase).bind(2, update.found).bind(3, update.done).bind(4, update.total);
    stmt->bind(5, update.errors).bind(6, update.message);
    auto bind_counters = [&](int first, const std::optional<StageCounters>& c) {
      if (c) stmt->bind(first, c->total).bind(first + 1, c->done).bind(first + 2, c->failed);
      else stmt->bind_null(first).bind_null(first + 1).bind_null(first + 2);
    };
    bind_counters(7, update.metadata);
    stmt->bind(10, pipeline);
    bind_counters(11, update.thumbnails);
    stmt->bind(14, store.now_secs()).bind(15, update.folder_id);
    if (auto done = stmt->run(); !done) return fail(done.error());
    // This is the number of rows the UPDATE changed. 0 means the folder has no state row.
    return db.changes();
  });
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return fail(unknown_folder(update.folder_id));
  // The scan's last word must reach the copy other agents read, even right
  // after a progress write.
  return write_folder_summary(store, update.folder_id, is_closing_scan_phase(update.phase));
}

AgentResult<void> report_scan_phase(const AgentStore& store, const ScanPhaseReport& report) {
  // Only the scan-progress fields are set here; the counters and pipeline keep the update's
  // defaults.
  ScanStateUpdate update;
  update.folder_id = report.folder_id;
  update.phase = report.phase;
  update.message = report.message;
  update.found = static_cast<std::int64_t>(report.found);
  update.done = static_cast<std::int64_t>(report.done);
  update.total = static_cast<std::int64_t>(report.total);
  update.errors = static_cast<std::int64_t>(report.errors);
  return update_folder_scan_state(store, update);
}

AgentResult<void> write_folder_summary(const AgentStore& store, std::string_view folder_id, bool force) {
  AgentStoreShared& shared = *store.shared;
  // The order of steps is: throttle check, dirty mark when forced, a non-blocking lock, then read
  // the state, write it, and record the time and clear the mark.
  if (!force && throttled(shared, folder_id, store.steady_clock().now())) return {};
  if (force) {
    // Marked until written: a forced write that does not land (busy writer,
    // failure) keeps the next write of the folder from being thinned out.
    std::lock_guard lock(shared.summary_mutex);
    shared.summary_dirty.emplace(folder_id);
  }

  auto attempt = catalog::try_lock_writer(store.catalog_lock);
  // A busy writer makes an unforced write simply drop. A forced one stays dirty, to be retried by
  // flush_dirty_folder_summaries.
  if (!attempt || !*attempt) return {};  // busy or failed: skipped, not an error
  catalog::WriterGuard guard = std::move(**attempt);

  auto state = find_folder_catalog_state(store.agent_path, folder_id);
  if (!state) return std::unexpected(state.error());
  auto db = open_catalog_db(store.catalog_path);
  if (!db) return std::unexpected(db.error());
  if (const int rc = sqlite3_busy_timeout(db->handle(), kSummaryBusyTimeoutMs); rc != SQLITE_OK) {
    return fail(db->last_error());
  }
  // An insert error returns before the bookkeeping, so the folder stays dirty and unthrottled.
  if (auto inserted = insert_summary(*db, *state, activity_text(store, folder_id)); !inserted) return inserted;

  std::lock_guard lock(shared.summary_mutex);
  // The time is recorded only after a successful write, so a failed write does not hold back the
  // next attempt.
  shared.summary_written_at.insert_or_assign(std::string(folder_id), store.steady_clock().now());
  if (auto it = shared.summary_dirty.find(folder_id); it != shared.summary_dirty.end()) shared.summary_dirty.erase(it);
  return {};
}

AgentResult<void> flush_dirty_folder_summaries(const AgentStore& store) {
  std::vector<std::string> dirty;
  {
    std::lock_guard lock(store.shared->summary_mutex);
    // The dirty set is copied under the mutex and written outside it. A folder skipped for a busy
    // writer stays dirty for the next flush, and the first error stops the loop.
    dirty.assign(store.shared->summary_dirty.begin(), store.shared->summary_dirty.end());
  }
  for (const auto& folder_id : dirty) {
    if (auto written = write_folder_summary(store, folder_id, /*force=*/true); !written) return written;
  }
  return {};
}

AgentResult<Database> open_catalog_for_scan(const AgentStore& store, const std::atomic<bool>& cancel) {
  auto waited = catalog::lock_writer_until_cancelled(store.catalog_lock, cancel);
  if (!waited) return fail(waited.error());
  std::optional<catalog::WriterGuard> guard = std::move(*waited);
  // Cancel is checked again after the lock is won, since the lock can be acquired just as cancel
  // is set. A cancelled scan releases the lock and fails.
  if (cancel.load(std::memory_order_acquire)) {
    catalog::release_writer_guard(guard);
    return fail(AgentError::other("scan cancelled"));
  }
  auto db = catalog::open_catalog(store.catalog_path);
  // The catalogue is opened while the writer lock is held, and the guard is released before
  // returning, so the returned Database does not hold the lock.
  catalog::release_writer_guard(guard);
  if (!db) return fail(db.error());
  return std::move(*db);
}

std::vector<nlohmann::ordered_json> live_folder_operations(std::span<const LiveOperation> live,
                                                           std::string_view folder_id) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& op : live) {
    // Operations with no folder, or with another folder, are skipped. ordered_json keeps the keys
    // in the order kind, state, phase, done, total, and an absent total becomes null.
    if (!op.folder_id || *op.folder_id != folder_id) continue;
    nlohmann::ordered_json entry;
    entry["kind"] = op.kind;
    entry["state"] = op.state;
    entry["phase"] = op.phase;
    entry["done"] = op.done;
    entry["total"] = op.total ? nlohmann::ordered_json(*op.total) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

nlohmann::ordered_json folder_activity_object(std::span<const LiveOperation> live, std::string_view folder_id) {
  nlohmann::ordered_json activity;
  // operations is set to an array first, so the object always has it, even when empty.
  activity["operations"] = nlohmann::ordered_json::array();
  for (auto& entry : live_folder_operations(live, folder_id)) activity["operations"].push_back(std::move(entry));
  return activity;
}

}  // namespace morvane::agent

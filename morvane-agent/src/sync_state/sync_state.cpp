/*
 * Reads and writes the catalog state behind sync listings, verification runs and folder tracking.
 * Each reader opens its own read-only connection. Each writer first takes the catalog writer lock,
 * holds it until it returns and then opens a writable connection. Runs inserted by
 * ArchiveVerifier::start are updated here by run_id, and the per-file results of a run are written
 * in one transaction. Queries about this agent's own runs and folders filter on owner_id 0,
 * because peers' rows share the same tables.
 */
#include "morvane/agent/sync_state/sync_state.h"

#include <algorithm>
#include <array>

#include "morvane/protocol/answers/sync_table.h"

namespace morvane::agent {
namespace {

using catalog::Database;

// The rank of a synchronized table; other tables have none and go first.
std::optional<std::size_t> table_rank(std::string_view name) {
  // A synchronized table ranks by its position in kSyncTables; a name that parses but is absent
  // from that list would rank at the list's size, after every listed table.
  const auto table = protocol::parse_sync_table(name);
  if (!table) return std::nullopt;
  const auto at = std::find(protocol::kSyncTables.begin(), protocol::kSyncTables.end(), *table);
  return static_cast<std::size_t>(at - protocol::kSyncTables.begin());
}

// With the timestamp as ?1, each UPDATE binds at most 901 parameters, so 2,000 ids are stamped in
// chunks of 900, 900 and 200.
constexpr std::size_t kStampChunk = 900;

}  // namespace

AgentResult<std::vector<SyncVersionRow>> list_sync_versions(const std::filesystem::path& catalog_path) {
  auto db = open_catalog_read_only(catalog_path);
  if (!db) return std::unexpected(db.error());
  auto rows = list_sync_versions(*db);
  if (!rows) return rows;
  std::stable_sort(rows->begin(), rows->end(), [](const SyncVersionRow& a, const SyncVersionRow& b) {
    const auto ra = table_rank(a.table_name);
    const auto rb = table_rank(b.table_name);
    // Unranked rows sort before ranked ones: a unranked and b ranked gives true, the reverse gives
    // false, and two unranked rows compare equal, so stable_sort keeps their order.
    if (!ra || !rb) return !ra && rb;
    return *ra < *rb;
  });
  return rows;
}

AgentResult<void> update_verification_run(const AgentStore& store, const VerificationRun& run) {
  auto guard = lock_catalog_writer(store);
  if (!guard) return std::unexpected(guard.error());
  auto db = open_catalog_db(store.catalog_path);
  if (!db) return std::unexpected(db.error());
  // Matches the row by run_id alone and overwrites every listed column from run at once.
  return from_catalog(catalog::run_cached(
      *db,
      "UPDATE integrity_runs SET finished_at=?2,state=?3,total=?4,checked=?5,bytes_total=?6, bytes_checked=?7,"
      "verified=?8,missing=?9,modified=?10,corrupted=?11,unreadable=?12, offline=?13,unhashed=?14,message=?15 "
      "WHERE run_id=?1",
      run.run_id, run.finished_at, run.state, run.total, run.checked, run.bytes_total, run.bytes_checked,
      run.verified, run.missing, run.modified, run.corrupted, run.unreadable, run.offline, run.unhashed,
      run.message));
}

AgentResult<std::optional<VerificationRun>> latest_verification_run(const std::filesystem::path& catalog_path) {
  auto db = open_catalog_read_only(catalog_path);
  if (!db) return std::unexpected(db.error());
  // Peers' runs are synchronized into the same table; only owner 0 is ours.
  auto stmt = db->prepare(
      "SELECT run_id,started_at,finished_at,state,total,checked,bytes_total,bytes_checked, verified,missing,"
      "modified,corrupted,unreadable,offline,unhashed,message FROM integrity_runs WHERE owner_id = 0 "
      "ORDER BY started_at DESC, run_id DESC LIMIT 1");
  if (!stmt) return fail(stmt.error());
  // The reader consumes columns left to right, and a braced initializer evaluates its elements in
  // order, so the fields of VerificationRun must follow the SELECT's column order.
  auto rows = read_rows(*stmt, [](const catalog::Statement& row) -> AgentResult<VerificationRun> {
    RowReader r(row);
    return r.finish(VerificationRun{r.text(), r.integer(), r.optional_integer(), r.text(), r.count(), r.count(),
                                    r.count(), r.count(), r.count(), r.count(), r.count(), r.count(), r.count(),
                                    r.count(), r.count(), r.text()});
  });
  if (!rows) return std::unexpected(rows.error());
  // When this agent has no run yet, the answer is an empty optional, not an error.
  if (rows->empty()) return std::optional<VerificationRun>();
  return std::optional<VerificationRun>(std::move(rows->front()));
}

AgentResult<std::optional<FolderRootIdentity>> read_folder_root_identity(const std::filesystem::path& catalog_path,
                                                                         std::int64_t source_id) {
  auto db = open_catalog_read_only(catalog_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare("SELECT root_object_id, root_guard FROM fs_watch_state WHERE source_id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, source_id);
  auto rows = read_rows(*stmt, [](const catalog::Statement& row) -> AgentResult<std::optional<FolderRootIdentity>> {
    RowReader r(row);
    auto object_id = r.optional_blob();
    auto guard = r.optional_blob();
    // A row with a NULL root_object_id answers no identity, the same as no row at all; root_guard
    // may be absent on its own.
    if (!object_id) return r.finish(std::optional<FolderRootIdentity>());
    return r.finish(std::optional<FolderRootIdentity>(FolderRootIdentity{std::move(*object_id), std::move(guard)}));
  });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<FolderRootIdentity>();
  return std::move(rows->front());
}

AgentResult<std::map<std::string, nlohmann::json>> folder_tracking_status(const std::filesystem::path& catalog_path) {
  auto db = open_catalog_read_only(catalog_path);
  if (!db) return std::unexpected(db.error());
  // Only this agent's sources that have a folder_uuid appear; catalog_as_of falls back to the last
  // full reconcile time when it is unset.
  auto stmt = db->prepare(
      "SELECT s.folder_uuid, w.state, w.backend, COALESCE(w.catalog_as_of, w.last_full_reconcile_at), w.reason "
      "FROM fs_watch_state w JOIN sources s ON s.id = w.source_id WHERE s.owner_id = 0 AND s.folder_uuid IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  auto rows = read_rows(*stmt, [](const catalog::Statement& row) -> AgentResult<std::pair<std::string, nlohmann::json>> {
    RowReader r(row);
    std::string uuid = r.text();
    std::string state = r.text();
    std::string backend = r.text();
    auto as_of = r.optional_integer();
    auto reason = r.optional_text();
    nlohmann::json status{{"state", state},
                          {"backend", backend},
                          {"catalogAsOf", as_of ? nlohmann::json(*as_of) : nlohmann::json(nullptr)},
                          {"reason", reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)}};
    return r.finish(std::pair(std::move(uuid), std::move(status)));
  });
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, nlohmann::json> summary;
  // If two rows share a uuid, the later one read wins.
  for (auto& [uuid, status] : *rows) summary.insert_or_assign(std::move(uuid), std::move(status));
  return summary;
}

// Drops the same four local columns that read_table_rows never sends and keeps the rest in their
// order.
std::vector<std::string> served_columns(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& name) {
    return name == "owner_id" || name == "origin_id" || name == "displaced_by" || name == "displaced_path";
  });
  return names;
}

AgentResult<void> record_verification_findings(const AgentStore& store, std::string_view run_id,
                                               const std::vector<std::int64_t>& verified,
                                               const std::vector<IntegrityFindingRow>& findings) {
  // With nothing to record, no lock is taken and no connection is opened.
  if (verified.empty() && findings.empty()) return {};
  auto guard = lock_catalog_writer(store);
  if (!guard) return std::unexpected(guard.error());
  auto db = open_catalog_db(store.catalog_path);
  if (!db) return std::unexpected(db.error());
  auto tx = catalog::Transaction::begin(*db);
  if (!tx) return fail(tx.error());  // the transaction rolls back when dropped

  // Each chunk reads the clock anew, so the files stamped in one call can carry different times
  // across chunks.
  for (std::size_t start = 0; start < verified.size(); start += kStampChunk) {
    const std::size_t n = std::min(kStampChunk, verified.size() - start);
    std::string sql = "UPDATE files SET last_hash_verified_at = ?1 WHERE id IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto stmt = db->prepare(sql);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, store.now_secs());
    for (std::size_t i = 0; i < n; ++i) stmt->bind(static_cast<int>(i + 2), verified[start + i]);
    if (auto done = stmt->run(); !done) return fail(done.error());
  }
  for (const IntegrityFindingRow& f : findings) {
    // Each finding goes in as its own row, with its state written as text.
    if (auto done = catalog::run_cached(
            *db,
            "INSERT INTO integrity_findings(run_id,folder_id,file_id,file_uuid,rel_path,state,message, "
            "expected_digest,observed_digest,found_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
            run_id, f.folder_id, f.file_id, f.file_uuid, f.rel_path, base::integrity_state_text(f.state), f.message,
            f.expected_digest, f.observed_digest, f.found_at);
        !done) {
      return fail(done.error());
    }
  }
  // Nothing is visible until this commit; any earlier return drops the transaction, and with it
  // any stamps already made.
  return from_catalog(tx->commit());
}

}  // namespace morvane::agent

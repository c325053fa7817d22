/*
 * Handles the problem-file actions a console sends for one folder. "list" pages through the
 * catalogue's problem files. "retry" marks a retry and queues a full rescan once the folder's scan
 * has finished. "skip" drops a file from the running scan and records it in scan_skipped.
 * scan_files_body first resolves the folder and then dispatches on the action word, refusing
 * unknown words with INVALID_ARGUMENT. list_problem_files runs a count and a page over one shared
 * FROM clause. save_scan_exclusion polls for the catalogue writer lock up to a patience, looks up
 * the file's id and inserts the skip row.
 */
#include "morvane/agent/control/scan_files.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "morvane/agent/control/problem_files.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/catalog/file_records/file_record.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Upper bound on items per list page; the limit asked for is clamped to 1..200.
constexpr std::uint64_t kLargestPage = 200;
// Delay between attempts to take the catalogue writer lock.
constexpr std::chrono::milliseconds kWriterPoll{25};

// The files a retry of the whole folder acts on (only files with a metadata
// row), narrowed by the kind word ?2. The count and the page share it so
// that `total` counts exactly the rows the pages walk through.
constexpr std::string_view kProblemFilesFrom =
    " FROM files f JOIN media_metadata m ON m.id = f.metadata_id "
    "LEFT JOIN scan_skipped k ON k.file_id = f.id "
    "WHERE f.source_id = ?1 AND ("
    "k.file_id IS NOT NULL OR f.missing_at IS NOT NULL OR m.state = 'error' OR f.hash_failed = 1 "
    "OR f.thumbnail_failure IS NOT NULL "
    "OR EXISTS (SELECT 1 FROM content_fingerprint cf WHERE cf.content_id = f.content_id AND cf.value IS NULL)) "
    "AND (?2 = '' "
    "OR (?2 = 'skipped' AND k.file_id IS NOT NULL) "
    "OR (?2 = 'missing' AND f.missing_at IS NOT NULL) "
    "OR (?2 = 'failed' AND (m.state = 'error' OR f.hash_failed = 1 OR f.thumbnail_failure IS NOT NULL)))";

// A row without a uuid (written before uuids were given) is listed with an
// empty one rather than failing the whole page.
constexpr std::string_view kProblemFileColumns =
    "SELECT COALESCE(f.uuid, ''), f.rel_path, f.size, "
    "CASE WHEN k.file_id IS NOT NULL THEN 'skipped' WHEN f.missing_at IS NOT NULL THEN 'missing' ELSE 'failed' END, "
    "COALESCE(k.reason, m.error, f.thumbnail_failure, 'Retry file discovery and processing')";

// Reply body for an accepted retry or skip: {"accepted":true}.
pb::LocalReply accepted_reply() {
  pb::LocalReply reply;
  reply.set_result_json(nlohmann::json{{"accepted", true}}.dump());
  return reply;
}

std::expected<pb::LocalReply, grpc::Status> retry_files(const ControlService& service, const Scanner& scanner,
                                                        const pb::ScanFilesRequest& request) {
  // Set inside the lock but acted on after it is released, so the failure reply and the event log
  // run unlocked.
  bool queued = false;
  {
    // TriggerScan checks and queues under the same lock, so another
    // console's request cannot slip in between the check and the queueing.
    std::lock_guard enqueue(scanner.state().enqueue_lock);
    // A retry is refused while the folder's scan is in any phase that is not finished.
    if (!is_finished_phase(get_scan_status(scanner, request.folder_id()).phase)) {
      return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kFinishScanBeforeRetry)));
    }
    request_scan_retry(scanner, request.folder_id(), request.file_uuid());
    // Queues every stage; a false result means the scan was not queued.
    queued = request_scan(scanner, request.folder_id(), StageSet::all());
  }
  // A scan that could not be queued gets the same refusal as one that is still running.
  if (!queued) {
    return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kFinishScanBeforeRetry)));
  }
  log_event(service.store.events(), "info", "scan_files_retry_requested",
            {{"folder_id", request.folder_id()}, {"file_uuid", request.file_uuid()}});
  return accepted_reply();
}

std::expected<pb::LocalReply, grpc::Status> skip_file(const ControlService& service, const Scanner& scanner,
                                                      const AgentFolder& folder, const pb::ScanFilesRequest& request) {
  // The file must be in the running scan's work; otherwise nothing is recorded and the request is
  // refused.
  if (!skip_scan_file_by_uuid(scanner, request.folder_id(), request.file_uuid())) {
    return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::string(kFileNotInWork)));
  }
  // The exclusion is saved only after the live skip succeeded. A failed save answers INTERNAL even
  // though the file has already been skipped in the scan.
  if (auto saved = save_scan_exclusion(service.store, folder.catalog_source_id, request.file_uuid()); !saved) {
    return std::unexpected(internal_status(saved.error()));
  }
  log_event(service.store.events(), "info", "scan_file_skip_requested",
            {{"folder_id", request.folder_id()}, {"file_uuid", request.file_uuid()}});
  return accepted_reply();
}

}  // namespace

AgentResult<nlohmann::json> list_problem_files(const AgentStore& store, std::int64_t source_id, std::string_view kind,
                                               std::uint64_t offset, std::uint64_t limit) {
  // A limit of 0 becomes 1 and 500 becomes 200. An offset above the int64 maximum is capped at it,
  // so the cast never turns negative.
  const auto page_size = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kLargestPage));
  const auto skip = static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

  auto db = open_catalog_read_only(store.catalog_path);
  if (!db) return fail(std::move(db.error()));

  // The count shares the page's FROM clause and parameters, so total matches what paging walks. An
  // empty kind counts every problem file.
  auto count = db->prepare("SELECT COUNT(*)" + std::string(kProblemFilesFrom));
  if (!count) return fail(count.error());
  count->bind(1, source_id).bind(2, kind);
  // COUNT(*) gives one row, so only a step error is checked before reading column 0.
  if (auto row = count->step(); !row) return fail(row.error());
  auto total = count->get<std::int64_t>(0);
  if (!total) return fail(total.error());

  auto page = db->prepare(std::string(kProblemFileColumns) + std::string(kProblemFilesFrom) +
                          " ORDER BY f.id LIMIT ?3 OFFSET ?4");
  if (!page) return fail(page.error());
  page->bind(1, source_id).bind(2, kind).bind(3, page_size).bind(4, skip);
  nlohmann::json items = nlohmann::json::array();
  while (true) {
    auto entry = next_problem_file_entry(*page);
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) break;
    items.push_back(std::move(**entry));
  }
  // total counts every matching row, whatever the offset and limit.
  return nlohmann::json{{"items", std::move(items)}, {"total", *total}};
}

AgentResult<void> save_scan_exclusion(const AgentStore& store, std::int64_t source_id, std::string_view file_uuid,
                                      std::chrono::milliseconds patience) {
  // Never a blocking wait: a scan's long commit must not hold the request
  // for longer than the patience.
  const auto first_try = std::chrono::steady_clock::now();
  std::optional<catalog::WriterGuard> guard;
  while (true) {
    // An error ends the wait at once; an empty result means another writer holds the lock.
    auto attempt = catalog::try_lock_writer(store.catalog_lock);
    if (!attempt) return fail(attempt.error());
    if (*attempt) {
      guard = std::move(*attempt);
      break;
    }
    // The time check comes after a failed attempt, so even zero patience gets one try. With 1s of
    // patience and 25ms polls, that is roughly 40 tries.
    if (std::chrono::steady_clock::now() - first_try >= patience) {
      return fail(AgentError::other(std::string(kExclusionWaitsForWriter)));
    }
    std::this_thread::sleep_for(kWriterPoll);
  }

  // The id is looked up through a separate read-only connection while the writer lock is held.
  std::int64_t file_id = 0;
  {
    auto reader = open_catalog_read_only(store.catalog_path);
    if (!reader) return fail(std::move(reader.error()));
    auto file = catalog::get_file_record(*reader, source_id, file_uuid);
    if (!file) return fail(file.error());
    // A uuid no longer in the catalogue gives not_found.
    if (!*file) return fail(AgentError::not_found(std::string(kFileNoLongerCatalogued)));
    file_id = (*file)->id;
  }
  auto db = open_catalog_db(store.catalog_path);
  if (!db) return fail(std::move(db.error()));
  // INSERT OR REPLACE makes a repeated skip refresh the time and reason instead of failing. The
  // writer guard is released only when the function returns, after the insert.
  return from_catalog(
      catalog::run_cached(*db, "INSERT OR REPLACE INTO scan_skipped(file_id, skipped_at, reason) VALUES(?1, ?2, ?3)",
                          file_id, store.now_secs(), kSkippedByUser));
}

std::expected<pb::LocalReply, grpc::Status> scan_files_body(const ControlService& service, const Scanner& scanner,
                                                            const GateCall& call, const pb::ScanFilesRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::LocalReply, grpc::Status> {
    // A folder lookup error fails every action, list included, with INTERNAL.
    auto folder = find_agent_folder(service.store, request.folder_id());
    if (!folder) return std::unexpected(internal_status(folder.error()));
    const std::string& action = request.action();
    // kind, offset and limit are read only for "list".
    if (action == "list") {
      auto page = list_problem_files(service.store, folder->catalog_source_id, request.kind(), request.offset(),
                                     request.limit());
      if (!page) return std::unexpected(internal_status(page.error()));
      pb::LocalReply reply;
      reply.set_result_json(page->dump());
      return reply;
    }
    if (action == "retry") return retry_files(service, scanner, request);
    if (action == "skip") return skip_file(service, scanner, *folder, request);
    return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kUnknownScanFileAction)));
  });
}

}  // namespace morvane::agent

/*
 * Accepts scan requests from consoles and hands them to scan runs. trigger_scan validates a
 * request and stores a receipt keyed by request id. For a pending receipt it merges the requested
 * stages and reset into per-folder maps under requests_mutex, then enqueues a scan if the folder's
 * phase is finished. take_scan_requests moves those maps out for a run and fixes the run's noted
 * receipts, which complete_receipts later marks complete. The arriving set covers the gap between
 * storing a receipt and recording its work, so a run never claims a receipt whose work it did not
 * take.
 */
#include "morvane/agent/scan/scan_requests.h"

#include <fmt/format.h>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/base/text/utf8.h"

namespace morvane::agent {

// Empty, "scan" and "all" ask for every stage, and hashes and fingerprints always go together. Any
// other word is rejected, and the reset comes from the catalogue's rule for the word.
std::optional<RefreshMode> parse_refresh_mode(std::string_view word) {
  RefreshMode mode;
  if (word.empty() || word == "scan") {
    mode.requested = StageSet::all();
  } else if (word == "thumbnails") {
    mode.requested.thumbnails = true;
  } else if (word == "metadata") {
    mode.requested.metadata = true;
  } else if (word == "hashes" || word == "fingerprints") {
    mode.requested.hashes = mode.requested.fingerprints = true;
  } else if (word == "all") {
    mode.requested = StageSet::all();
  } else {
    return std::nullopt;
  }
  mode.reset = catalog::processing_reset_for_refresh(word);
  return mode;
}

namespace {

struct StoredReceipt {
  std::string request_id;
  std::string folder_id;
  std::string state;
  std::string message;
};

// Counts one copy of a request as arriving for as long as it lives, unless
// its request was recorded (which ends the count in the same step).
class ArrivingCopy {
 public:
  ArrivingCopy(ScannerState& state, std::string folder, std::string id)
      : state_(state), folder_(std::move(folder)), id_(std::move(id)) {
    std::lock_guard lock(state_.requests_mutex);
    state_.requests.arriving[folder_].insert(id_);
  }
  ~ArrivingCopy() {
    std::lock_guard lock(state_.requests_mutex);
    end_locked();
  }
  ArrivingCopy(const ArrivingCopy&) = delete;
  ArrivingCopy& operator=(const ArrivingCopy&) = delete;

  // Under requests_mutex.
  void end_locked() {
    // ended_ makes ending idempotent, so the destructor does nothing after end_locked.
    if (ended_) return;
    ended_ = true;
    auto found = state_.requests.arriving.find(folder_);
    if (found == state_.requests.arriving.end()) return;
    // Erasing by iterator removes one entry. An emptied folder set is dropped, so lookups by
    // folder then miss.
    if (auto one = found->second.find(id_); one != found->second.end()) found->second.erase(one);
    if (found->second.empty()) state_.requests.arriving.erase(found);
  }

 private:
  ScannerState& state_;
  std::string folder_;
  std::string id_;
  bool ended_ = false;
};

// INSERT OR IGNORE keeps the first receipt for an id. The SELECT then returns whatever is stored,
// so a repeated id sees its original folder, state and message.
AgentResult<StoredReceipt> store_receipt(const AgentStore& store, const ScanRequest& request) {
  return write_agent_db(store, [&](catalog::Database& db) -> AgentResult<StoredReceipt> {
    if (auto inserted = catalog::run_cached(db,
                                            "INSERT OR IGNORE INTO command_receipts(request_id,folder_id,accepted_at,"
                                            "state,message) VALUES(?1,?2,?3,'pending','queued')",
                                            request.request_id, request.folder_id, store.now_secs());
        !inserted) {
      return fail(inserted.error());
    }
    auto stmt = db.prepare_cached("SELECT request_id,folder_id,state,message FROM command_receipts WHERE request_id=?1");
    if (!stmt) return fail(stmt.error());
    (*stmt)->bind(1, request.request_id);
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(AgentError::not_found("scan request " + request.request_id + " was not stored"));
    return StoredReceipt{(*stmt)->column_text(0), (*stmt)->column_text(1), (*stmt)->column_text(2),
                         (*stmt)->column_text(3)};
  });
}

}  // namespace

AgentResult<ScanReceiptAnswer> trigger_scan(const Scanner& scanner, const ScanRequest& request) {
  ScannerState& s = scanner.state();
  // All checks run before anything is stored: folder exists, mode parses, id is not blank.
  if (!find_agent_folder(s.store, request.folder_id)) return fail(AgentError::not_found("unknown folder"));
  const auto mode = parse_refresh_mode(request.mode);
  if (!mode) return fail(AgentError::other("unknown refresh mode: " + request.mode));
  if (base::trim_unicode_whitespace(request.request_id).empty()) {
    return fail(AgentError::other("scan request id cannot be empty"));
  }

  // Registered before the receipt is stored, so a take that reads this pending receipt before its
  // work is recorded skips it instead of claiming it.
  ArrivingCopy arriving(s, request.folder_id, request.request_id);
  auto stored = store_receipt(s.store, request);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A request id already stored for another folder is rejected.
  if (stored->folder_id != request.folder_id) {
    return fail(AgentError::other(
        fmt::format("scan request {} already belongs to folder {}", stored->request_id, stored->folder_id)));
  }
  // Receipts are accepted unless failed, but only a pending receipt adds work; a completed one is
  // answered without a new scan.
  const bool pending = stored->state == "pending";
  const bool accepted = stored->state != "failed";
  if (pending) {
    std::lock_guard enqueue(s.enqueue_lock);
    {
      std::lock_guard lock(s.requests_mutex);
      // The copy stops arriving under the same lock in which its work is recorded, so a take
      // always sees it in one of the two sets.
      arriving.end_locked();
      auto noted = s.requests.noted.find(request.folder_id);
      const bool taken_on = noted != s.requests.noted.end() && noted->second.contains(request.request_id);
      // A copy of a request that a run has already taken on adds nothing:
      // that run settles its receipt.
      if (!taken_on) {
        merge_reset(s.requests.refresh[request.folder_id], mode->reset);
        s.requests.work[request.folder_id] |= mode->requested;
        s.requests.recorded[request.folder_id].insert(request.request_id);
      }
    }
    // A running scan is not re-enqueued; follow_up_needed finds the recorded work when that run
    // ends.
    if (is_finished_phase(get_scan_status(scanner, request.folder_id).phase)) {
      (void)enqueue_scan(scanner, request.folder_id, "requested");
    }
  }
  log_event(s.store.events(), "info", "scan_requested",
            {{"console_id", request.console_id}, {"folder_id", request.folder_id}, {"accepted", accepted}});
  return ScanReceiptAnswer{stored->request_id, accepted, stored->message};
}

// Opens its own connection and reads every pending receipt for the folder, recorded or not.
AgentResult<std::set<std::string>> pending_receipt_ids(const AgentStore& store, std::string_view folder_id) {
  auto db = open_agent_db(store.agent_path);
  if (!db) return std::unexpected(std::move(db.error()));
  auto stmt = db->prepare("SELECT request_id FROM command_receipts WHERE folder_id=?1 AND state='pending'");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, folder_id);
  std::set<std::string> ids;
  if (auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) { ids.insert(row.column_text(0)); });
      !read) {
    return fail(read.error());
  }
  return ids;
}

AgentResult<TakenRequests> take_scan_requests(const Scanner& scanner, std::string_view folder_id,
                                              bool processing_only) {
  ScannerState& s = scanner.state();
  TakenRequests taken;
  // A processing-only run takes just the retry set, leaving stages, resets, recorded ids and noted
  // receipts for a full run.
  if (processing_only) {
    std::lock_guard lock(s.requests_mutex);
    if (auto retry = s.requests.retry.find(folder_id); retry != s.requests.retry.end()) {
      taken.retry = std::move(retry->second);
      s.requests.retry.erase(retry);
    }
    return taken;
  }
  // Read before the take: a receipt stored after this read is either still
  // arriving at the take (and left for a follow-up) or recorded by then.
  auto pending = pending_receipt_ids(s.store, folder_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  std::lock_guard lock(s.requests_mutex);
  ScanRequests& r = s.requests;
  if (auto work = r.work.find(folder_id); work != r.work.end()) {
    taken.work = work->second;
    r.work.erase(work);
  }
  if (auto refresh = r.refresh.find(folder_id); refresh != r.refresh.end()) {
    taken.refresh = refresh->second;
    r.refresh.erase(refresh);
  }
  if (auto retry = r.retry.find(folder_id); retry != r.retry.end()) {
    taken.retry = std::move(retry->second);
    r.retry.erase(retry);
  }
  if (auto recorded = r.recorded.find(folder_id); recorded != r.recorded.end()) {
    taken.noted_receipts = std::move(recorded->second);
    r.recorded.erase(recorded);
  }
  // Pending receipts are claimed unless a copy is still arriving, so ids stored but not yet
  // recorded are left for a follow-up run.
  const auto arriving = r.arriving.find(folder_id);
  for (const auto& id : *pending) {
    if (arriving != r.arriving.end() && arriving->second.contains(id)) continue;
    taken.noted_receipts.insert(id);
  }
  // The noted set replaces the previous one. trigger_scan uses it to ignore copies of requests
  // this run already took on, and follow_up_needed uses it to spot new receipts.
  r.noted.insert_or_assign(std::string(folder_id), taken.noted_receipts);
  return taken;
}

AgentResult<std::int64_t> complete_receipts(const AgentStore& store, std::string_view folder_id,
                                            const std::set<std::string>& request_ids) {
  // An empty set returns 0 without touching the database.
  if (request_ids.empty()) return 0;
  return write_agent_db(store, [&](catalog::Database& db) -> AgentResult<std::int64_t> {
    // One immediate transaction updates all ids or none. Only rows still pending for this folder
    // change, and the count of changed rows is returned.
    auto tx = catalog::Transaction::begin(db, catalog::TransactionMode::Immediate);
    if (!tx) return fail(tx.error());
    std::int64_t changed = 0;
    for (const auto& id : request_ids) {
      if (auto done = catalog::run_cached(db,
                                          "UPDATE command_receipts SET state='complete',message='completed' "
                                          "WHERE request_id=?1 AND folder_id=?2 AND state='pending'",
                                          id, folder_id);
          !done) {
        return fail(done.error());
      }
      changed += db.changes();
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return changed;
  });
}

}  // namespace morvane::agent

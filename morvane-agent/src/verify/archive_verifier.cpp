// The verification run and its two slots: the live status (filled exactly
// while a run is active) and the active run's cancel token.
//
// Lock order: the status mutex may be held while the cancel mutex is taken
// (a start stores its token before it lets go of the status slot, so a
// cancel that follows an accepted start always reaches that run), never the
// other way round. The run takes the status mutex only to count a file; it
// never holds it across a read or a write.
#include "morvane/agent/verify/archive_verifier.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "morvane/agent/file_lookup/file_lookup.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/base/text/hex.h"
#include "morvane/catalog/file_records/file_record.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/verification/file_verification.h"

namespace morvane::agent {

namespace {

// Sizes below 1 count as nothing in every sum of bytes.
std::int64_t counted_bytes(std::int64_t size) { return size < 1 ? 0 : size; }

struct PlannedFolder {
  std::string folder_id;
  std::filesystem::path root;
  std::vector<catalog::FileRecord> files;
};

struct RunPlan {
  std::string run_id;
  std::vector<PlannedFolder> folders;
  catalog::CancelFlag cancel;
};

std::int64_t& counter_of(VerificationStatus& status, base::IntegrityState state) {
  switch (state) {
    case base::IntegrityState::Verified: return status.verified;
    case base::IntegrityState::Missing: return status.missing;
    case base::IntegrityState::Offline: return status.offline;
    case base::IntegrityState::Modified: return status.modified;
    case base::IntegrityState::Corrupted: return status.corrupted;
    case base::IntegrityState::Unreadable: return status.unreadable;
    case base::IntegrityState::Unhashed: return status.unhashed;
  }
  return status.unreadable;
}

// A root that cannot be examined or is no directory: an unplugged drive or
// an unmounted share. Its files are not looked at one by one.
bool root_reachable(const std::filesystem::path& root) {
  struct stat st {};
  return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

catalog::ExpectedFile expected_of(const catalog::FileRecord& file) {
  catalog::ExpectedFile expected;
  // A stored hash that is not hex is as good as none: the file then counts
  // as unhashed rather than as damaged.
  if (file.content_hash) {
    if (auto bytes = base::from_hex(*file.content_hash)) expected.digest = catalog::Blob(bytes->begin(), bytes->end());
  }
  expected.size = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
  expected.mtime_ms = file.mtime_ms;
  return expected;
}

}  // namespace

struct ArchiveVerifier::State {
  State(AgentStore s, base::BlockingPool& p, ArchiveVerifierOptions o)
      : store(std::move(s)), pool(&p), options(std::move(o)) {
    if (options.batch_size == 0) options.batch_size = 1;
  }

  AgentStore store;
  base::BlockingPool* pool;
  ArchiveVerifierOptions options;

  mutable std::mutex status_mutex;
  mutable std::condition_variable idle;  // with status_mutex
  std::optional<VerificationStatus> status;

  std::mutex cancel_mutex;
  catalog::CancelFlag cancel_token;

  // Adds one outcome to the live counters; answers the counters after it.
  VerificationStatus count(std::int64_t files, std::int64_t bytes, base::IntegrityState state) {
    std::lock_guard lock(status_mutex);
    VerificationStatus& live = *status;
    live.checked += files;
    live.bytes_checked += bytes;
    counter_of(live, state) += files;
    return live;
  }

  // Walks the plan; answers the write failure that stopped it, if any.
  std::optional<AgentError> check_files(const RunPlan& plan) {
    std::vector<std::int64_t> verified;
    std::vector<IntegrityFindingRow> findings;
    const auto flush = [&]() -> AgentResult<void> {
      auto written = record_verification_findings(store, plan.run_id, verified, findings);
      verified.clear();
      findings.clear();
      return written;
    };
    auto last_saved = store.steady_clock().now();

    bool stopped = false;
    for (const PlannedFolder& folder : plan.folders) {
      if (stopped) break;
      if (!root_reachable(folder.root)) {
        std::int64_t bytes = 0;
        for (const auto& file : folder.files) bytes += counted_bytes(file.size);
        count(static_cast<std::int64_t>(folder.files.size()), bytes, base::IntegrityState::Offline);
        continue;
      }
      for (const catalog::FileRecord& file : folder.files) {
        catalog::wait_while_paused(options.pause, plan.cancel);
        if (plan.cancel->load()) {
          stopped = true;
          break;
        }

        const catalog::FileCheckOutcome outcome = catalog::verify_file_content(folder.root, file.rel_path, expected_of(file));
        make_integrity_finding(folder.folder_id, file, outcome, store.now_secs(), verified, findings);
        const VerificationStatus live = count(1, counted_bytes(file.size), outcome.state);

        std::optional<AgentError> failure;
        if (verified.size() + findings.size() >= options.batch_size) {
          if (auto written = flush(); !written) failure = std::move(written.error());
        }
        if (!failure) {
          const auto now = store.steady_clock().now();
          if (now - last_saved > options.progress_interval) {
            if (auto saved = update_verification_run(store, live); !saved) failure = std::move(saved.error());
            last_saved = now;
          }
        }
        if (options.after_file) options.after_file(live);
        // Entries still buffered are dropped with the failed run.
        if (failure) return failure;
      }
    }
    if (auto written = flush(); !written) return std::move(written.error());
    return std::nullopt;
  }

  void run(const RunPlan& plan) {
    std::optional<AgentError> failure;
    try {
      failure = check_files(plan);
    } catch (const std::exception& e) {
      failure = AgentError::other(e.what());
    } catch (...) {
      failure = AgentError::other("the verification stopped unexpectedly");
    }
    finish(plan, std::move(failure));
  }

  // The final record, the event, then the slots: the token first, so a run
  // started right after this one can never lose its own.
  void finish(const RunPlan& plan, std::optional<AgentError> failure) {
    VerificationStatus last;
    {
      std::lock_guard lock(status_mutex);
      last = *status;
    }
    last.finished_at = store.now_secs();
    if (failure) {
      last.state = "failed";
      last.message = failure->message();
    } else if (plan.cancel->load()) {
      last.state = "cancelled";
      last.message = std::string(kVerificationCancelled);
    } else {
      last.state = "done";
      last.message.clear();
    }
    if (auto saved = update_verification_run(store, last); !saved) {
      // No client can be told; the row stays "verifying" until the next
      // start closes it.
      fmt::print(stderr, "could not save the archive verification: {}\n", saved.error().full_text());
    }
    log_event(store.events(), "info", "archive_verify_finished",
              {{"run_id", last.run_id},
               {"state", last.state},
               {"checked", last.checked},
               {"missing", last.missing},
               {"modified", last.modified},
               {"corrupted", last.corrupted},
               {"unreadable", last.unreadable},
               {"offline", last.offline}});
    {
      std::lock_guard lock(cancel_mutex);
      if (cancel_token == plan.cancel) cancel_token.reset();
    }
    {
      std::lock_guard lock(status_mutex);
      status.reset();
    }
    idle.notify_all();
  }
};

ArchiveVerifier::ArchiveVerifier(AgentStore store, base::BlockingPool& pool, ArchiveVerifierOptions options)
    : state_(std::make_shared<State>(std::move(store), pool, std::move(options))) {}

ArchiveVerifier::~ArchiveVerifier() {
  cancel();
  wait_until_idle();
}

AgentResult<VerificationStart> ArchiveVerifier::start(const std::vector<std::string>& folder_ids) {
  State& s = *state_;
  std::unique_lock status_lock(s.status_mutex);
  if (s.status) return VerificationStart{.accepted = false, .message = std::string(kVerificationAlreadyRunning), .run_id = {}};

  auto folders = list_agent_folders(s.store);
  if (!folders) return std::unexpected(std::move(folders.error()));
  if (!folder_ids.empty()) {
    const std::set<std::string, std::less<>> wanted(folder_ids.begin(), folder_ids.end());
    for (const std::string& id : wanted) {
      const bool published =
          std::any_of(folders->begin(), folders->end(), [&](const AgentFolder& f) { return f.folder_id == id; });
      if (!published) return std::unexpected(AgentError::not_found(std::string(kUnknownVerifyFolder)));
    }
    std::erase_if(*folders, [&](const AgentFolder& f) { return !wanted.contains(f.folder_id); });
  }

  auto plan = std::make_shared<RunPlan>();
  plan->run_id = base::new_uuid_v4();
  const std::int64_t started_at = s.store.now_secs();
  std::int64_t total = 0;
  std::int64_t bytes_total = 0;
  nlohmann::json ids = nlohmann::json::array();
  {
    auto db = open_catalog_read_only(s.store.catalog_path);
    if (!db) return std::unexpected(std::move(db.error()));
    for (AgentFolder& folder : *folders) {
      auto files = from_catalog(catalog::list_verifiable_files(*db, folder.catalog_source_id));
      if (!files) return std::unexpected(std::move(files.error()));
      total += static_cast<std::int64_t>(files->size());
      for (const auto& file : *files) bytes_total += counted_bytes(file.size);
      ids.push_back(folder.folder_id);
      plan->folders.push_back(PlannedFolder{folder.folder_id, folder.source.path, std::move(*files)});
    }
  }
  {
    auto guard = lock_catalog_writer(s.store);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto db = open_catalog_db(s.store.catalog_path);
    if (!db) return std::unexpected(std::move(db.error()));
    auto inserted = from_catalog(catalog::run_cached(
        *db, "INSERT INTO integrity_runs(run_id,started_at,state,folder_ids,total,bytes_total) VALUES(?1,?2,?3,?4,?5,?6)",
        plan->run_id, started_at, std::string_view("verifying"), ids.dump(), total, bytes_total));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }

  VerificationStatus fresh;
  fresh.run_id = plan->run_id;
  fresh.started_at = started_at;
  fresh.state = "verifying";
  fresh.total = total;
  fresh.bytes_total = bytes_total;
  s.status = std::move(fresh);
  plan->cancel = catalog::make_cancel_flag();
  {
    std::lock_guard cancel_lock(s.cancel_mutex);
    s.cancel_token = plan->cancel;
  }
  status_lock.unlock();

  log_event(s.store.events(), "info", "archive_verify_started",
            {{"run_id", plan->run_id}, {"folders", plan->folders.size()}});
  const bool posted = s.pool->post([state = state_, plan] { state->run(*plan); });
  if (!posted) {
    // Left alone, the slot would refuse every later start until a restart.
    s.finish(*plan, AgentError::other(std::string(kVerificationNotStarted)));
    return std::unexpected(AgentError::other(std::string(kVerificationNotStarted)));
  }
  return VerificationStart{.accepted = true,
                           .message = fmt::format("verification {} started", plan->run_id),
                           .run_id = plan->run_id};
}

std::string ArchiveVerifier::cancel() {
  std::lock_guard lock(state_->cancel_mutex);
  if (!state_->cancel_token) return std::string(kNoVerificationRunning);
  state_->cancel_token->store(true);
  return std::string(kVerificationCancelRequested);
}

std::optional<VerificationStatus> ArchiveVerifier::current_status() const {
  std::lock_guard lock(state_->status_mutex);
  return state_->status;
}

void ArchiveVerifier::wait_until_idle() const {
  std::unique_lock lock(state_->status_mutex);
  state_->idle.wait(lock, [&] { return !state_->status; });
}

AgentResult<std::int64_t> close_unfinished_verifications(const AgentStore& store) {
  auto guard = lock_catalog_writer(store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto db = open_catalog_db(store.catalog_path);
  if (!db) return std::unexpected(std::move(db.error()));
  // owner_id = 0: a copied run of another agent without finished_at may
  // still be running over there; its owner closes it, and the copy follows.
  auto closed = from_catalog(catalog::run_cached(
      *db,
      "UPDATE integrity_runs SET state='cancelled',finished_at=?1, message=?2 "
      "WHERE finished_at IS NULL AND owner_id = 0",
      store.now_secs(), kVerificationInterrupted));
  if (!closed) return std::unexpected(std::move(closed.error()));
  return db->changes();
}

std::unique_ptr<ArchiveVerifier> open_archive_verifier(AgentStore store, base::BlockingPool& pool,
                                                       ArchiveVerifierOptions options) {
  if (auto closed = close_unfinished_verifications(store); !closed) {
    fmt::print(stderr, "could not close unfinished archive verifications: {}\n", closed.error().full_text());
  }
  return std::make_unique<ArchiveVerifier>(std::move(store), pool, std::move(options));
}

}  // namespace morvane::agent

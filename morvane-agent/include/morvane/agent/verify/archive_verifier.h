// Archive verification: re-reading every present file of chosen published
// folders, comparing it with what the catalogue recorded, counting the
// verdicts, storing a finding for each file that failed and stamping the
// files that passed.
//
// One run at a time per agent. A start lists the folders and their files
// and inserts the run row on the caller's thread, all while it holds the
// status slot, so two starts can never both succeed; the run itself is one
// task on the blocking pool and reads the files one after another. Findings
// and verified marks are written in batches, and the run row follows the
// live counters at most every couple of seconds, so nothing is written per
// file. A file that cannot be read is a verdict, never a failure of the run;
// only a failed write fails it.
//
// Runs and findings live in catalog.sqlite and are copied to peers. Copies
// of other agents' runs are theirs: nothing here ever changes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/agent/sync_state/sync_state.h"
#include "morvane/base/executor/executor.h"
#include "morvane/catalog/scan_control/scan_control.h"

namespace morvane::agent {

// The live status of the active run. Its fields mean what the run row's
// columns mean, and it is what the run writes into that row.
using VerificationStatus = VerificationRun;

inline constexpr std::string_view kVerificationAlreadyRunning = "a verification is already running";
inline constexpr std::string_view kUnknownVerifyFolder = "unknown folder";
inline constexpr std::string_view kNoVerificationRunning = "no verification is running";
inline constexpr std::string_view kVerificationCancelRequested = "cancellation requested";
inline constexpr std::string_view kVerificationCancelled = "verification cancelled";
inline constexpr std::string_view kVerificationInterrupted = "the agent stopped before the verification finished";
inline constexpr std::string_view kVerificationNotStarted = "the verification could not be started";

struct ArchiveVerifierOptions {
  // The agent's processing pause: before each file the run waits while it
  // is set (and gives up waiting once the run is cancelled).
  catalog::PauseFlag pause;
  // Verified marks and findings written together, counted as one.
  std::size_t batch_size = 256;
  // The run row follows the live counters at most this often (measured on
  // the store's steady clock).
  std::chrono::steady_clock::duration progress_interval = std::chrono::seconds(2);
  // Runs on the run's thread after each file was counted and any write it
  // caused is done; gets a copy of the live status.
  std::function<void(const VerificationStatus&)> after_file;
};

// The receipt's part of a start: refused without an error ("already
// running"), or accepted with the new run's id.
struct VerificationStart {
  bool accepted = false;
  std::string message;
  std::string run_id;  // empty when refused
};

class ArchiveVerifier {
 public:
  // `pool` runs the runs; it must outlive this object.
  ArchiveVerifier(AgentStore store, base::BlockingPool& pool, ArchiveVerifierOptions options = {});
  // Cancels an active run and waits for it to end.
  ~ArchiveVerifier();
  ArchiveVerifier(const ArchiveVerifier&) = delete;
  ArchiveVerifier& operator=(const ArchiveVerifier&) = delete;

  // Starts a run over the published folders named (each once, in folder id
  // order; every folder when the list is empty). Refused while a run is
  // active, before the ids are looked at. Fails with "unknown folder" for an
  // id no published folder has, and with the listing, lock or insert
  // failure; a failed start stores nothing and leaves the active run alone.
  AgentResult<VerificationStart> start(const std::vector<std::string>& folder_ids);

  // Asks the active run to stop after the file it is checking; answers
  // kVerificationCancelRequested, or kNoVerificationRunning. Never waits.
  std::string cancel();

  // A copy of the live status while a run is active.
  std::optional<VerificationStatus> current_status() const;

  // Blocks until no run is active.
  void wait_until_idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Closes this agent's own runs that an earlier process left unfinished: they
// become cancelled with kVerificationInterrupted. Copies of other agents'
// runs are left exactly as they are, unfinished or not. Answers the number
// of runs closed.
AgentResult<std::int64_t> close_unfinished_verifications(const AgentStore& store);

// The verifier as the agent builds it at start: unfinished runs closed first
// (a failure is written to standard error and start-up goes on).
std::unique_ptr<ArchiveVerifier> open_archive_verifier(AgentStore store, base::BlockingPool& pool,
                                                       ArchiveVerifierOptions options = {});

}  // namespace morvane::agent

/*
 * Runs one queued scan through three stages. It first polls the pause gate, on a timer or a
 * wake-up, until the gate is open. It then waits its turn at the scanner's FairSlot, and finally
 * runs the scan on the blocking pool and ends it as done, cancelled or failed before releasing the
 * slot. A cancel seen while waiting ends the scan without ever running it. fail_scan records a
 * failure in the pending receipts, the event log, the operation record, the in-memory status and
 * the persisted scan state, then forgets the scan's state.
 */
#include "morvane/agent/scan/scan_worker.h"

#include <fmt/format.h>

#include <exception>
#include <iostream>

#include "morvane/agent/consoles/consoles.h"
#include "morvane/agent/events/event_log.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/folders/folder_catalog_state.h"
#include "morvane/agent/scan/scan_progress.h"
#include "morvane/agent/scan/scan_run.h"

namespace morvane::agent {

namespace {

// One queued scan's task. Its waits leave callbacks (a timer, the control's
// wake-up, the slot's grant); `generation` makes sure only the first of
// the callbacks armed for one wait goes on.
class ScanWorker final : public std::enable_shared_from_this<ScanWorker> {
 public:
  ScanWorker(Scanner scanner, std::string folder, std::shared_ptr<ScanControl> control)
      : scanner_(std::move(scanner)), folder_(std::move(folder)), control_(std::move(control)) {}

  // The gate is looked up once. Generation 0 matches the initial generation_, so the first check
  // always goes on.
  void start() {
    gate_ = scan_pause_gate(scanner_, folder_);
    check_pause(0);
  }

 private:
  base::Executor& executor() const { return *scanner_.state().executor; }
  bool cancelled() const { return control_->cancelled->load(); }

  // A refused post runs fn on the calling thread, so every path still reaches its ending.
  void post_task(std::function<void()> fn) {
    if (!executor().tasks().post(fn)) fn();  // a stopped pool still ends the scan
  }
  void post_blocking(std::function<void()> fn) {
    if (!executor().blocking().post(fn)) fn();
  }

  void end_cancelled_before_run() {
    auto self = shared_from_this();
    post_blocking([self] { finish_cancelled_scan(self->scanner_, self->folder_, self->control_); });
  }

  // Each call that goes on bumps generation_, so a callback armed with an older generation returns
  // at once. For example, both callbacks are armed with next=1; the timer fires check_pause(1),
  // which matches and moves generation_ to 2; the later wake-up's check_pause(1) then returns.
  void check_pause(std::uint64_t generation) {
    std::uint64_t next = 0;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_ || ended_) return;
      next = ++generation_;
    }
    // The previous wait's listener and timer are no longer needed once this check runs.
    drop_pause_waits();
    if (cancelled()) {
      mark_ended();
      end_cancelled_before_run();
      return;
    }
    // A false gate means not paused; only then does the worker move on to the slot.
    if (!gate_->load()) {
      wait_for_slot();
      return;
    }
    auto self = shared_from_this();
    // The listener only posts, because raise_wakeup runs listeners on the thread that raised the
    // cancel.
    const std::uint64_t listener = control_->on_wakeup([self, next] {
      self->post_task([self, next] { self->check_pause(next); });
    });
    // The timer re-checks after kPausePoll, which catches a pause lifted without any wake-up.
    const base::TimerId timer = executor().timers().after(kPausePoll, [self, next] { self->check_pause(next); });
    {
      std::lock_guard lock(mutex_);
      pause_listener_ = listener;
      pause_timer_ = timer;
    }
    // A cancel raised before the listener was in place is not missed.
    if (cancelled()) post_task([self, next] { self->check_pause(next); });
  }

  void drop_pause_waits() {
    std::uint64_t listener = 0;
    base::TimerId timer = 0;
    {
      std::lock_guard lock(mutex_);
      listener = std::exchange(pause_listener_, 0);
      timer = std::exchange(pause_timer_, 0);
    }
    if (listener) control_->drop_listener(listener);
    if (timer) (void)executor().timers().cancel(timer);
  }

  void mark_ended() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  void wait_for_slot() {
    auto self = shared_from_this();
    // The cancel listener is armed before acquire. Until acquire returns, ticket_ is 0 and
    // woken_in_slot_wait ignores wake-ups; the re-check after acquire covers that window.
    const std::uint64_t listener = control_->on_wakeup([self] {
      self->post_task([self] { self->woken_in_slot_wait(); });
    });
    {
      std::lock_guard lock(mutex_);
      slot_listener_ = listener;
    }
    // When the slot is free, granted() runs right here, inside acquire.
    const FairSlot::Ticket ticket = scanner_.state().scan_slot.acquire([self] { self->granted(); });
    {
      std::lock_guard lock(mutex_);
      ticket_ = ticket;
    }
    if (cancelled()) post_task([self] { self->woken_in_slot_wait(); });
  }

  void woken_in_slot_wait() {
    FairSlot::Ticket ticket = 0;
    {
      std::lock_guard lock(mutex_);
      // ticket_ 0 means acquire has not returned yet; granted_ means the run has already been
      // handed off.
      if (granted_ || ended_ || ticket_ == 0) return;
      ticket = ticket_;
    }
    // Only a cancel ends the wait; any other wake-up is not watched further.
    if (!cancelled()) return;
    if (!scanner_.state().scan_slot.withdraw(ticket)) return;  // granted meanwhile: seen once it runs
    mark_ended();
    end_cancelled_before_run();
  }

  // Called by the slot, inside acquire or on the thread that released it. From here the worker
  // owns the permit and must release it.
  void granted() {
    std::uint64_t listener = 0;
    {
      std::lock_guard lock(mutex_);
      granted_ = true;
      listener = std::exchange(slot_listener_, 0);
    }
    if (listener) control_->drop_listener(listener);
    auto self = shared_from_this();
    post_blocking([self] { self->run_with_slot(); });
  }

  // Both paths release the slot at their end; the cancelled path releases before returning.
  void run_with_slot() {
    ScannerState& s = scanner_.state();
    if (cancelled()) {
      finish_cancelled_scan(scanner_, folder_, control_);
      s.scan_slot.release();
      return;
    }
    {
      std::lock_guard lock(s.statuses_mutex);
      if (auto found = s.statuses.find(folder_); found != s.statuses.end()) {
        found->second.phase = "preparing";
        found->second.message = "Preparing scan resources";
      }
    }
    log_event(s.store.events(), "info", "scan_started", {{"folder_id", folder_}});

    // An empty outcome means run_scan threw, and crash then holds the reason.
    std::optional<AgentResult<ScanRunEnd>> outcome;
    std::string crash;
    try {
      outcome.emplace(run_scan(scanner_, folder_, control_->cancelled));
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "unknown exception";
    }
    try {
      // The cancel flag wins over the result, so a run that succeeded while a cancel was requested
      // still ends as cancelled.
      if (cancelled() || (outcome && *outcome && **outcome == ScanRunEnd::Cancelled)) {
        finish_cancelled_scan(scanner_, folder_, control_);
      } else if (outcome && *outcome) {
        complete();
      } else if (outcome) {
        fail_scan(scanner_, folder_, control_, (*outcome).error().full_text());
      } else {
        fail_scan(scanner_, folder_, control_, "scan worker failed: " + crash);
      }
    } catch (const std::exception& e) {
      std::cerr << fmt::format("scan ending failed for {}: {}\n", folder_, e.what());
    } catch (...) {
      std::cerr << fmt::format("scan ending failed for {}\n", folder_);
    }
    s.scan_slot.release();
  }

  void complete() {
    finish_scan_operation(scanner_, folder_, OperationState::Done, std::nullopt);
    // follow_up is read before forget_scan_state, which needs it as an argument.
    const bool follow_up = follow_up_needed(scanner_, folder_, control_);
    forget_scan_state(scanner_, folder_, control_, follow_up);
    // Requests this run did not carry out get their own run, which also
    // settles the receipts still pending.
    if (follow_up) (void)queue_scan(scanner_, folder_, "pending_request");
  }

  Scanner scanner_;
  std::string folder_;
  std::shared_ptr<ScanControl> control_;
  catalog::PauseFlag gate_;

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t pause_listener_ = 0;
  base::TimerId pause_timer_ = 0;
  std::uint64_t slot_listener_ = 0;
  FairSlot::Ticket ticket_ = 0;
  bool granted_ = false;
  bool ended_ = false;
};

}  // namespace

void start_scan_worker(const Scanner& scanner, std::string folder_id, std::shared_ptr<ScanControl> control) {
  auto worker = std::make_shared<ScanWorker>(scanner, std::move(folder_id), std::move(control));
  // Started on the queuing thread, not posted: the worker takes its place at
  // the slot while it starts, so scans queued one after another are granted
  // the slot in that order. Starting only arms callbacks and never blocks.
  worker->start();
}

void fail_scan(const Scanner& scanner, std::string_view folder_id, const std::shared_ptr<ScanControl>& control,
               const std::string& message) {
  ScannerState& s = scanner.state();
  const std::string folder(folder_id);
  // A receipt persist failure is only reported; the rest of the failure handling still runs.
  if (auto failed = fail_pending_receipts(s.store, folder, message); !failed) {
    std::cerr << fmt::format("could not persist failed scan receipts for {}: {}\n", folder,
                             failed.error().full_text());
    log_event(s.store.events(), "warn", "scan_receipt_persist_failed", {{"folder_id", folder}, {"operation", "fail"}});
  }
  std::string cause = message;
  // Only the logged cause has the folder's source path redacted. The operation, the status and the
  // persisted state all get the full message.
  if (auto found = find_agent_folder(s.store, folder); found && !found->source.path.empty()) {
    cause = redact_path(message, found->source.path);
  }
  log_event(s.store.events(), "error", "scan_failed", {{"folder_id", folder}, {"cause", cause}});
  finish_scan_operation(scanner, folder, OperationState::Failed, message);
  {
    std::lock_guard lock(s.statuses_mutex);
    s.statuses.insert_or_assign(folder, scan_status(folder, "failed", message));
  }
  ScanStateUpdate update;
  update.folder_id = folder;
  update.phase = "failed";
  update.message = message;
  (void)update_folder_scan_state(s.store, update);
  forget_scan_state(scanner, folder, control);
}

}  // namespace morvane::agent

/*
 * Tests the operation registry over the state store that the fixture opens. It checks how
 * begin_operation joins live work by kind and folder, and how control actions move an operation's
 * state, pause gate and cancel flag. It also checks how progress reaches the agent_operation table
 * under a time throttle, and how listings merge live operations with stored rows. Each test gets a
 * registry built in SetUp. Tests read the table directly through agent_db to tell what was
 * persisted from what the registry only holds in memory. The fixture's steady_ clock is advanced
 * by hand to drive every time-based check.
 */
#include "morvane/agent/operations/operation_registry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::query_int;
using testing::query_text;
using namespace std::chrono_literals;

class OperationRegistryTest : public testing::AgentStateTest {
 protected:
  // Opens the state before building the registry, so store() refers to an opened store when
  // make_operation_registry receives it.
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    registry_ = make_operation_registry(store(), false);
  }

  // EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's fatal assertions can only be used
  // in functions returning void, and this helper returns the handle.
  OperationHandle begin(std::string kind = "scan", std::optional<std::string> folder = "f1") {
    auto began = registry_->begin_operation(kind, folder, "scheduled", "files");
    EXPECT_TRUE(began) << began.error().full_text();
    return began->handle;
  }

  // Counts every stored row, finished ones included, so a join or a refused write shows up as an
  // unchanged count.
  std::int64_t row_count() {
    auto db = agent_db();
    return query_int(db, "SELECT COUNT(*) FROM agent_operation");
  }
  // Reads the persisted done column, not the live value, so the progress tests can tell a
  // throttled write from one that reached the table.
  std::int64_t stored_done(const std::string& id) {
    auto db = agent_db();
    return query_int(db, "SELECT done FROM agent_operation WHERE id = ?1", id);
  }

  std::shared_ptr<OperationRegistry> registry_;
};

// The trigger differs from the first begin ("pending_request" versus "scheduled"), yet the call
// still joins, so triggers take no part in the match.
TEST_F(OperationRegistryTest, BeginJoinsLiveWorkOfTheSameKindAndFolderUntilItIsCancelling) {
  const OperationHandle first = begin();
  auto again = registry_->begin_operation("scan", "f1", "pending_request", "files");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->handle.id(), first.id());
  EXPECT_EQ(row_count(), 1);

  // Another folder, and folder-less work, are separate operations.
  EXPECT_NE(begin("scan", "f2").id(), first.id());
  // A missing folder is a key of its own: two folder-less vault_sync begins join, while
  // folder-less scan stays apart from scan on f1.
  const OperationHandle global = begin("vault_sync", std::nullopt);
  EXPECT_EQ(begin("vault_sync", std::nullopt).id(), global.id());
  EXPECT_NE(begin("scan", std::nullopt).id(), first.id());

  // After Cancel the operation is cancelling, and the next begin for the same kind and folder
  // creates a new operation instead of joining it.
  ASSERT_TRUE(registry_->control_operation(first.id(), OperationAction::Cancel));
  auto fresh = registry_->begin_operation("scan", "f1", "scheduled", "files");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created);
  EXPECT_NE(fresh->handle.id(), first.id());
}

// Eight threads race to begin the same kind and folder, and the single stored row shows only one
// of them inserted.
TEST_F(OperationRegistryTest, SimultaneousBeginsShareOneOperation) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto began = registry_->begin_operation("scan", "f1", "scheduled", "files");
      // Each thread writes only its own element of ids, so the vector needs no lock; the joins
      // below make the writes visible before the checks.
      if (began) ids[i] = began->handle.id();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(row_count(), 1);
}

// Table-driven: started decides whether started_at is set, and that alone separates resuming a
// paused operation into Running (started) or Queued (not started).
TEST_F(OperationRegistryTest, ControlActionsFollowTheStateOfTheOperation) {
  struct Case {
    OperationState from;
    bool started;
    OperationAction action;
    std::optional<OperationState> to;  // none: refused with "has finished"
  };
  using S = OperationState;
  using A = OperationAction;
  const Case cases[] = {
      {S::Queued, false, A::Pause, S::Paused},          {S::Running, true, A::Pause, S::Paused},
      {S::Paused, true, A::Pause, S::Paused},           {S::Cancelling, true, A::Pause, S::Paused},
      {S::Done, true, A::Pause, std::nullopt},          {S::Cancelled, true, A::Pause, std::nullopt},
      {S::Failed, true, A::Pause, std::nullopt},        {S::Superseded, true, A::Pause, std::nullopt},
      {S::Paused, true, A::Resume, S::Running},         {S::Paused, false, A::Resume, S::Queued},
      {S::Running, true, A::Resume, S::Running},        {S::Queued, false, A::Resume, S::Queued},
      {S::Cancelling, true, A::Resume, S::Cancelling},  {S::Queued, false, A::Cancel, S::Cancelling},
      {S::Running, true, A::Cancel, S::Cancelling},     {S::Paused, true, A::Cancel, S::Cancelling},
      {S::Cancelling, true, A::Cancel, S::Cancelling},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n << ": " << operation_state_word(c.from));
    // The id is formatted before n is incremented, giving op-0, op-1 and so on. pause_reason and
    // paused_until are filled in beforehand so Resume's clearing of both is visible.
    OperationRecord record{.id = fmt::format("op-{}", n++), .kind = "scan", .folder_id = "f", .trigger = "t",
                           .state = c.from, .pause_reason = "tracking", .paused_until = 99,
                           .created_at = 1, .updated_at = 1};
    if (c.started) record.started_at = 5;
    // Puts the hand-built record straight into the live map, skipping begin_operation, so any
    // starting state can be tested.
    const OperationHandle handle = registry_->register_operation_entry(record);
    int hook_runs = 0;
    // The hook only counts calls; a Cancel must run it exactly once.
    registry_->set_cancel_hook(handle.id(), [&] { ++hook_runs; });
    auto changed = registry_->control_operation(handle.id(), c.action);
    if (!c.to) {
      ASSERT_FALSE(changed);
      EXPECT_EQ(changed.error().message(), fmt::format("operation {} has finished", handle.id()));
      continue;
    }
    ASSERT_TRUE(changed) << changed.error().full_text();
    EXPECT_EQ(changed->state, *c.to);
    // Re-reads the row from the database to prove the new state was written, not just changed in
    // memory.
    auto stored = load_operation_rows(store().agent_path, handle.id());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->state, *c.to) << "every control action is written";
    switch (c.action) {
      // The Cancelling case was registered without its cancel flag set, so Pause finds the flag
      // clear and leaves it clear; the next test covers a flag that Cancel did set.
      case A::Pause:
        EXPECT_EQ(changed->pause_reason, "user");
        EXPECT_TRUE(handle.pause_gate()->load());
        EXPECT_FALSE(handle.cancel()->load());
        break;
      case A::Resume:
        EXPECT_FALSE(changed->pause_reason);
        EXPECT_FALSE(changed->paused_until);
        EXPECT_FALSE(handle.pause_gate()->load());
        break;
      case A::Cancel:
        EXPECT_TRUE(handle.cancel()->load());
        EXPECT_FALSE(handle.pause_gate()->load()) << "paused work must wake to see the cancel";
        EXPECT_EQ(hook_runs, 1);
        // After a cancel, recently_cancelled answers true for the same kind and folder within a
        // one-hour window.
        EXPECT_TRUE(registry_->recently_cancelled("scan", std::string("f"), 1h));
        break;
    }
  }
  // An id the registry has never held gets "is not running", distinct from the "has finished"
  // refusal for a known finished operation.
  auto unknown = registry_->control_operation("nope", OperationAction::Resume);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "operation nope is not running");
}

// Pause on a cancelling operation sets the gate without clearing the cancel flag. Resume then
// yields Queued even though the operation had started, and the flag is still set.
TEST_F(OperationRegistryTest, PausingACancellingOperationKeepsItsCancelFlagUntilFinished) {
  const OperationHandle handle = begin();
  ASSERT_TRUE(registry_->control_operation(handle.id(), OperationAction::Cancel));
  ASSERT_TRUE(registry_->control_operation(handle.id(), OperationAction::Pause));
  EXPECT_TRUE(handle.pause_gate()->load());
  EXPECT_TRUE(handle.cancel()->load());
  auto resumed = registry_->control_operation(handle.id(), OperationAction::Resume);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->state, OperationState::Queued);
  EXPECT_TRUE(handle.cancel()->load());
}

// Worked timeline: registration at 0 s counts as the last write. Updates at 0 s and 1.9 s stay in
// memory, and 2.0 s writes 30. Then 3.0 s is only 1 s after that write and is held, while 4.0 s
// writes 50.
TEST_F(OperationRegistryTest, ProgressIsWrittenAtMostEveryTwoSeconds) {
  const OperationHandle handle = begin();
  registry_->update_operation_progress(handle.id(), "hashing", 10, 100);
  auto listed = registry_->find_operation(handle.id());
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->done, 10u) << "listings read the live values";
  EXPECT_EQ((*listed)->state, OperationState::Running);
  EXPECT_EQ(stored_done(handle.id()), 0) << "not within 2 s of registration";

  steady_.advance(1900ms);
  registry_->update_operation_progress(handle.id(), "hashing", 20, 100);
  EXPECT_EQ(stored_done(handle.id()), 0);

  steady_.advance(100ms);
  registry_->update_operation_progress(handle.id(), "hashing", 30, 100);
  EXPECT_EQ(stored_done(handle.id()), 30);

  steady_.advance(1s);
  registry_->update_operation_progress(handle.id(), "hashing", 40, 100);
  EXPECT_EQ(stored_done(handle.id()), 30) << "2 s counted from the last write";
  steady_.advance(1s);
  registry_->update_operation_progress(handle.id(), "hashing", 50, 100);
  EXPECT_EQ(stored_done(handle.id()), 50);

  // Progress for an id that is not live writes nothing.
  registry_->update_operation_progress("gone", "x", 1, std::nullopt);
  EXPECT_EQ(row_count(), 1);
}

// The phase starts at 0 of 100; 5 s later done is 35, so the rate is 35 / 5 = 7.0 items per
// second.
TEST_F(OperationRegistryTest, RateAndEstimateComeFromTheCurrentPhase) {
  const OperationHandle handle = begin();
  registry_->update_operation_progress(handle.id(), "hashing", 0, 100);
  steady_.advance(5s);
  registry_->update_operation_progress(handle.id(), "hashing", 35, 100);
  auto listed = registry_->find_operation(handle.id());
  ASSERT_TRUE(listed && *listed);
  EXPECT_DOUBLE_EQ((*listed)->rate, 7.0);
  EXPECT_EQ((*listed)->eta_seconds, 10u);  // 65 / 7 rounded up

  // Switching the phase name resets the rate to 0.0 and clears the estimate, even though done and
  // total are unchanged.
  registry_->update_operation_progress(handle.id(), "thumbnails", 35, 100);
  listed = registry_->find_operation(handle.id());
  EXPECT_EQ((*listed)->rate, 0.0) << "a new phase starts its own rate";
  EXPECT_FALSE((*listed)->eta_seconds);
}

// The global pause sets the gate for scan but not for reconcile_targeted. vault_sync was paused by
// the user beforehand, so the listing reports it as not held by the global pause.
TEST_F(OperationRegistryTest, GlobalPauseHoldsOnlyTheKindsItAppliesTo) {
  const OperationHandle scan = begin("scan", "f1");
  const OperationHandle reconcile = begin("reconcile_targeted", "f1");
  const OperationHandle paused = begin("vault_sync", std::nullopt);
  ASSERT_TRUE(registry_->control_operation(paused.id(), OperationAction::Pause));

  registry_->set_operations_paused(true);
  EXPECT_TRUE(scan.pause_gate()->load());
  EXPECT_FALSE(reconcile.pause_gate()->load());
  auto list = registry_->list_operations(std::nullopt);
  ASSERT_TRUE(list);
  for (const auto& r : *list) EXPECT_EQ(r.held_by_global_pause, r.id == scan.id()) << r.kind;

  // Lifting the global pause clears only what it set: scan's gate opens, while vault_sync keeps
  // its user pause.
  registry_->set_operations_paused(false);
  EXPECT_FALSE(scan.pause_gate()->load());
  EXPECT_TRUE(paused.pause_gate()->load()) << "a user pause outlives the global one";
}

// Per case: Done with a total stores done as 500 although progress reached 480. Failed keeps 480,
// and Done without a total keeps 480.
TEST_F(OperationRegistryTest, FinishStoresTheOutcomeAndLeavesTheLiveMap) {
  struct Case {
    OperationState state;
    std::optional<std::uint64_t> total;
    std::int64_t stored_done;
  };
  const Case cases[] = {{OperationState::Done, 500, 500},
                        {OperationState::Failed, 500, 480},
                        {OperationState::Done, std::nullopt, 480}};
  for (const Case& c : cases) {
    // A new random folder for each case gives every case its own operation.
    const OperationHandle handle = begin("scan", base::new_uuid_v4());
    registry_->update_operation_progress(handle.id(), "p", 480, c.total);
    registry_->finish_operation(handle, c.state, std::string("why"));
    EXPECT_FALSE(registry_->is_live(handle.id()));
    auto row = load_operation_rows(store().agent_path, handle.id());
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, c.state);
    EXPECT_EQ((*row)->error, "why");
    EXPECT_EQ((*row)->finished_at, store().now_secs());
    EXPECT_EQ(stored_done(handle.id()), c.stored_done);
  }
}

// Inserts 250 finished rows whose created_at values are all later than the live operation's (now +
// 10 + i). The listing holds 201 entries, so 200 stored rows precede the older live one, with
// row-249 first.
TEST_F(OperationRegistryTest, ListingKeepsLiveOperationsOutsideTheNewestRows) {
  const OperationHandle old_live = begin("scan", "f1");  // created at the fixture's start second
  {
    auto db = agent_db();
    for (int i = 0; i < 250; ++i) {
      // The ids are zero-padded to three digits (row-000 to row-249).
      testing::exec(db,
                    "INSERT INTO agent_operation (id, kind, trigger, state, created_at, updated_at, finished_at) "
                    "VALUES (?1, 'vault_sync', 'scheduled', 'done', ?2, ?2, ?2)",
                    fmt::format("row-{:03}", i), store().now_secs() + 10 + i);
    }
    // An unknown state word reads as queued, a negative count as 0.
    testing::exec(db, "UPDATE agent_operation SET state = 'weird', done = -5 WHERE id = 'row-249'");
  }
  auto list = registry_->list_operations(std::nullopt);
  ASSERT_TRUE(list) << list.error().full_text();
  ASSERT_EQ(list->size(), 201u);
  EXPECT_EQ(list->front().id, "row-249");
  EXPECT_EQ(list->front().state, OperationState::Queued);
  EXPECT_EQ(list->front().done, 0u);
  EXPECT_EQ(list->back().id, old_live.id()) << "the live one in its place by creation time";
  for (std::size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].created_at, (*list)[i].created_at);

  // row-000 is stored but falls outside the listed rows, and find_operation reports it as a
  // successful empty result rather than an error.
  auto oldest = registry_->find_operation("row-000");
  ASSERT_TRUE(oldest);
  EXPECT_FALSE(*oldest);

  // The inserted rows carry no folder, so filtering on f1 leaves only the live scan.
  auto by_folder = registry_->list_operations(std::string("f1"));
  ASSERT_TRUE(by_folder);
  ASSERT_EQ(by_folder->size(), 1u);
  EXPECT_EQ(by_folder->front().id, old_live.id());
}

// The shared store's operations view builds per-folder JSON from live operations. The folder-less
// vault_sync is absent from f1, total is null because none was given, and an idle folder gets an
// empty list.
TEST_F(OperationRegistryTest, FolderActivityFeedsTheStoreSummaries) {
  const OperationHandle handle = begin("scan", "f1");
  begin("vault_sync", std::nullopt);
  registry_->update_operation_progress(handle.id(), "listing", 3, std::nullopt);
  auto view = store().shared->operations();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->folder_activity("f1").dump(),
            R"({"operations":[{"done":3,"kind":"scan","phase":"listing","state":"running","total":null}]})");
  EXPECT_EQ(view->folder_activity("f2").dump(), R"({"operations":[]})");
}

// Each row's id is its state word. Start-up turns the three unfinished states into interrupted
// stamped with now, and leaves paused alone. A finished row is deleted at 604801 s old and kept at
// exactly 604800 s (7 × 86400).
TEST_F(OperationRegistryTest, StartUpMarksUnfinishedRowsInterruptedAndDropsOldFinishedOnes) {
  const std::int64_t now = store().now_secs();
  {
    auto db = agent_db();
    const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
        {"queued", std::nullopt},   {"running", std::nullopt},           {"cancelling", std::nullopt},
        {"paused", std::nullopt},   {"done", now - 604801},             {"failed", now - 604800},
    };
    for (const auto& [state, finished] : rows) {
      testing::exec(db,
                    "INSERT INTO agent_operation (id, kind, trigger, state, created_at, updated_at, finished_at) "
                    "VALUES (?1, 'scan', 't', ?1, 1, 1, ?2)",
                    std::string(state), finished);
    }
  }
  ASSERT_TRUE(prepare_operations_at_start(store()));
  auto db = agent_db();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM agent_operation WHERE state = 'interrupted' AND updated_at = ?1", now),
            3);
  EXPECT_EQ(query_text(db, "SELECT state FROM agent_operation WHERE id = 'paused'"), "paused");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM agent_operation WHERE id = 'done'"), 0) << "older than 7 days";
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM agent_operation WHERE id = 'failed'"), 1) << "exactly 7 days";
}

// registry_handle returns the registry only when the slot holds one and its state word is 0; any
// other value hides it.
TEST_F(OperationRegistryTest, RegistryHandleAnswersOnlyWhileTheSlotWordIsZero) {
  RegistrySlot slot;
  EXPECT_FALSE(registry_handle(slot)) << "empty slot";
  slot.put(registry_);
  EXPECT_EQ(registry_handle(slot), registry_);
  slot.state = 1;
  EXPECT_FALSE(registry_handle(slot));
}

// reconcile_operations wraps the registry in the interface targeted reconciles use. The begin's
// trigger and the progress update show through in the registry's own listing, and the global pause
// leaves the reconcile's pause flag clear.
TEST_F(OperationRegistryTest, TargetedReconcilesSeeTheRegistryThroughTheirInterface) {
  auto operations = reconcile_operations(registry_);
  auto operation = operations->begin_operation("reconcile_targeted", "f1", "files", "changes");
  ASSERT_TRUE(operation);
  operation->update_progress("moving", 4, 10);
  auto list = registry_->list_operations(std::string("f1"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().trigger, "changes");
  EXPECT_EQ(list->front().done, 4u);
  registry_->set_operations_paused(true);
  EXPECT_FALSE(operation->pause_flag().load()) << "reconciles are never held by the global pause";
}

}  // namespace
}  // namespace morvane::agent

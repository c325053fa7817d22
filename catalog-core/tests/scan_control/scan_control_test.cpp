/*
 * These tests cover scan control across threads. wait_while_paused blocks a worker while a pause
 * flag is set, keeps a Paused timing span open meanwhile, and returns once the cancel flag or the
 * current file's skip mark is set. WorkSlots caps concurrent work with one limit in normal mode
 * and a larger one in fast mode. InFlightGuard keeps a file listed in InFlightFiles for skip
 * lookups and row listings. The reconcile progress callback registers an operation only when a
 * reconcile qualifies, then forwards progress and turns the operation's cancel into the
 * reconcile's. Tests that switch global timing or fast mode switch it back off before ending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "morvane/catalog/scan_control/in_flight_files.h"
#include "morvane/catalog/scan_control/reconcile_progress.h"
#include "morvane/catalog/scan_control/scan_control.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "wait_helpers.h"

using namespace morvane::catalog;
using namespace std::chrono_literals;
using morvane::test_support::eventually;

namespace {

// Polling `active` is what lets tests see how many workers currently sit in a paused wait.
std::int64_t paused_spans_active() {
  // A snapshot drains the counters but never `active`.
  return scan_timing().snapshot_stage_stats()[static_cast<std::size_t>(TimingStage::Paused)].active;
}

}  // namespace

TEST(ScanControl, PauseAndCancelReachTheScansWorkers) {
  // Paused spans are counted only while the global timing is enabled, and paused_spans_active
  // reads it.
  set_scan_timing_enabled(true);
  auto pause = std::make_shared<std::atomic<bool>>(false);
  // The one context is copied into every worker, so all four share a single cancel flag and a
  // single InFlightFile.
  ScanContext scan{make_cancel_flag(), std::make_shared<InFlightFile>("scan", "", 0)};
  constexpr int kWorkers = 4;
  std::atomic<int> processed{0};
  std::vector<std::string> endings(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // Each worker gets the scan's context handed over, as the engine does.
    workers.emplace_back([&, w, ctx = scan] {
      ScanContextScope scope(ctx);
      for (;;) {
        wait_while_paused(pause, ctx.cancel);
        if (auto c = check_cancelled(); !c) {
          endings[w] = c.error().to_string();
          return;
        }
        processed.fetch_add(1);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return processed.load() > kWorkers; }));
  pause->store(true);
  // Four open Paused spans mean every worker is inside the wait, so `processed` is read only after
  // it has stopped moving.
  ASSERT_TRUE(eventually([&] { return paused_spans_active() == kWorkers; }));
  int while_paused = processed.load();
  pause->store(false);
  // Growth of more than kWorkers past the paused count shows the workers resumed after the pause
  // was lifted.
  ASSERT_TRUE(eventually([&] { return processed.load() > while_paused + kWorkers; }));

  // Cancelling during a pause ends the waits.
  pause->store(true);
  ASSERT_TRUE(eventually([&] { return paused_spans_active() == kWorkers; }));
  // Setting cancel while all are paused must end the waits. check_cancelled then fails, and each
  // worker stores the message and returns.
  scan.cancel->store(true);
  for (auto& t : workers) t.join();
  for (const auto& e : endings) EXPECT_EQ(e, "operation cancelled");
  // Leaving the wait closes each worker's Paused span, so none stays active.
  EXPECT_EQ(paused_spans_active(), 0);
  set_scan_timing_enabled(false);
}

// Setting only the skip mark of the context's file releases a worker paused with no cancel.
TEST(ScanControl, SkipOfTheFileInHandEndsAPausedWait) {
  auto pause = std::make_shared<std::atomic<bool>>(true);
  auto unit = std::make_shared<InFlightFile>("big.mov", "", 0);
  ScanContext ctx{make_cancel_flag(), unit};
  // The lambda captures `ctx` by reference, which is sound because the thread is joined before
  // `ctx` goes out of scope.
  std::thread worker([&] {
    ScanContextScope scope(ctx);
    wait_while_paused(pause, ctx.cancel);
  });
  unit->skip_requested = true;
  worker.join();  // returns although the pause is still on
  EXPECT_TRUE(pause->load());
}

// With both flags false the wait returns at once, yet it still copies the global fast-mode setting
// into the calling thread's mode.
TEST(ScanControl, WaitWhilePausedCopiesTheMode) {
  std::atomic<bool> off{false};
  set_fast_mode(true);
  wait_while_paused(off, off);
  EXPECT_FALSE(thread_normal_mode());
  set_fast_mode(false);
  wait_while_paused(off, off);
  EXPECT_TRUE(thread_normal_mode());
}

// WorkSlots(1, 2) is traced as a normal-mode limit of 1 and a fast-mode limit of 2. One slot is
// taken and the waiter blocks until fast mode raises the limit. With two in use, a third waiter
// blocks until cancel, then gets nothing.
TEST(WorkSlots, LimitsFastModeAndCancellation) {
  set_fast_mode(false);
  WorkSlots gate(1, 2);
  std::atomic<bool> cancel{false};
  auto first = acquire_work_slot(gate, cancel);
  ASSERT_TRUE(first);
  EXPECT_EQ(gate.in_work(), 1u);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto slot = acquire_work_slot(gate, cancel);
    got = slot.has_value();
  });
  // Switching fast mode on lets the waiting thread start.
  set_fast_mode(true);
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter's handle was destroyed when its thread ended, which returned its slot.
  EXPECT_EQ(gate.in_work(), 1u);  // the waiter's slot went back when it ended

  auto second = acquire_work_slot(gate, cancel);
  ASSERT_TRUE(second);
  std::thread cancelled([&] { got = acquire_work_slot(gate, cancel).has_value(); });
  cancel = true;
  cancelled.join();
  EXPECT_FALSE(got);
  // The cancelled request took no slot, so the count stays at the two held handles.
  EXPECT_EQ(gate.in_work(), 2u);
  first->release();
  // The second release of the same handle does not decrement again.
  first->release();  // released once only
  EXPECT_EQ(gate.in_work(), 1u);
  set_fast_mode(false);
}

TEST(InFlightFiles, SkipRowsAndOrder) {
  auto files = std::make_shared<InFlightFiles>();
  auto now = std::chrono::steady_clock::now();
  // The fourth constructor argument is a start time. Backdating b by 9 s makes its elapsed_ms at
  // least 9000.
  auto a = std::make_shared<InFlightFile>("/p/A.jpg", "a", 10, now - 5s);
  auto b = std::make_shared<InFlightFile>("/p/b.jpg", "b", 20, now - 9s);
  b->set_activity("picture.decode");
  b->set_activity_flag(true);
  {
    InFlightGuard ga(files, a);
    InFlightGuard gb(files, b);
    // Path matching is exact and case-sensitive.
    EXPECT_FALSE(request_skip_in_flight_file(*files, "/p/a.jpg"));  // letter case differs
    EXPECT_TRUE(request_skip_in_flight_file(*files, "/p/A.jpg"));
    EXPECT_TRUE(a->skip_requested);
    auto rows = in_flight_file_rows(*files);
    sort_in_flight_rows(rows);
    ASSERT_EQ(rows.size(), 2u);
    // After sorting, b (started 9 s ago, size 20) comes before a (started 5 s ago, size 10).
    EXPECT_EQ(rows[0].path, "/p/b.jpg");
    EXPECT_EQ(rows[0].activity, "picture.decode");
    EXPECT_TRUE(rows[0].activity_flag);
    EXPECT_EQ(rows[0].size, 20);
    EXPECT_GE(rows[0].elapsed_ms, 9000u);
    // `second` carries the uuid given as the constructor's second argument.
    EXPECT_EQ(rows[1].second, "a");
    EXPECT_TRUE(rows[1].skip_requested);
    EXPECT_FALSE(rows[0].skip_requested);
  }
  // Committed files are gone: a late skip finds nothing.
  EXPECT_EQ(files->size(), 0u);
  EXPECT_FALSE(request_skip_in_flight_file(*files, "/p/b.jpg"));
}

TEST(InFlightFiles, AGuardAssignedOverAnotherEndsTheOldWork) {
  auto files = std::make_shared<InFlightFiles>();
  auto a = std::make_shared<InFlightFile>("/p/a.jpg", "", 1);
  auto b = std::make_shared<InFlightFile>("/p/b.jpg", "", 1);
  InFlightGuard guard(files, a);
  // Assigning a new guard over an old one removes the old file's entry, so the set holds only b.
  guard = InFlightGuard(files, b);
  EXPECT_EQ(files->size(), 1u);
  EXPECT_FALSE(request_skip_in_flight_file(*files, "/p/a.jpg")) << "the old file's work has ended";
  EXPECT_TRUE(request_skip_in_flight_file(*files, "/p/b.jpg"));
  InFlightGuard moved(std::move(guard));
  // Moving the guard out and back neither duplicates nor drops the single entry.
  guard = std::move(moved);  // back into the moved-from guard: still one entry
  EXPECT_EQ(files->size(), 1u);
}

namespace {

// This fake records every progress update and exposes the pause and cancel atomics that the
// callback polls.
class TestOperation : public ReconcileOperation {
 public:
  void update_progress(std::string_view phase, std::uint64_t done, std::optional<std::uint64_t> total) override {
    updates.push_back({std::string(phase), done, total});
  }
  const std::atomic<bool>& pause_flag() const override { return pause; }
  const std::atomic<bool>& cancel_flag() const override { return cancel; }
  struct Update {
    std::string phase;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
  };
  std::vector<Update> updates;
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
};

// This fake records each begun operation as its four strings joined by "|" and always returns the
// same operation, so tests can count both begins and updates.
class TestRegistry : public ReconcileOperations {
 public:
  std::shared_ptr<ReconcileOperation> begin_operation(std::string_view kind, std::string_view folder,
                                                      std::string_view unit, std::string_view second_unit) override {
    begun.push_back(std::string(kind) + "|" + std::string(folder) + "|" + std::string(unit) + "|" +
                    std::string(second_unit));
    return op;
  }
  std::vector<std::string> begun;
  std::shared_ptr<TestOperation> op = std::make_shared<TestOperation>();
};

}  // namespace

// With this context, the cases show an operation begins once 2000 ms have passed, or at once for a
// "moving" stage whose last value reaches 10. At 1999 ms, or with 9, no value, or another stage,
// nothing begins. When an operation begins, the triggering call's progress is forwarded too.
TEST(ReconcileProgress, BecomesAnOperationOnlyWhenLong) {
  struct Case {
    std::chrono::milliseconds after;
    std::string stage;
    std::optional<std::uint64_t> second;
    bool begins;
  } cases[] = {
      {1999ms, "scanning", 5, false},
      {0ms, "moving", 9, false},
      {0ms, "moving", std::nullopt, false},
      {0ms, "moving", 10, true},
      {0ms, "hashing", 10, false},
      {2000ms, "scanning", std::nullopt, true},
  };
  for (const auto& c : cases) {
    morvane::base::ManualClock clock;
    TestRegistry registry;
    ReconcileProgressContext ctx{&registry, "folder-1", clock.now(), 10, make_cancel_flag(), nullptr, &clock};
    clock.advance(c.after);
    reconcile_progress_callback(ctx, c.stage, 3, c.second);
    EXPECT_EQ(registry.begun.size(), c.begins ? 1u : 0u) << c.stage << " " << c.after.count();
    EXPECT_EQ(registry.op->updates.size(), c.begins ? 1u : 0u);
    if (c.begins) {
      EXPECT_EQ(registry.begun[0], "reconcile_targeted|folder-1|files|changes");
    }
  }
}

// After the first qualifying callback, later callbacks reuse the same operation, so `begun` stays
// at one while both updates arrive.
TEST(ReconcileProgress, ForwardsProgressOnceBegunAndPassesCancellation) {
  morvane::base::ManualClock clock;
  TestRegistry registry;
  ReconcileProgressContext ctx{&registry, "f", clock.now(), 10, make_cancel_flag(), nullptr, &clock};
  clock.advance(3s);
  reconcile_progress_callback(ctx, "scanning", 1, std::nullopt);
  reconcile_progress_callback(ctx, "moving", 2, 4);
  EXPECT_EQ(registry.begun.size(), 1u);
  ASSERT_EQ(registry.op->updates.size(), 2u);
  EXPECT_EQ(registry.op->updates[1].phase, "moving");
  EXPECT_EQ(registry.op->updates[1].total, 4u);
  EXPECT_FALSE(ctx.cancel->load());

  // A paused and then cancelled operation releases the reconcile and cancels it.
  registry.op->pause = true;
  // The callback blocks while the operation is paused. The cancel set 100 ms later from this
  // thread releases it and sets the reconcile's own cancel flag.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    registry.op->cancel = true;
  });
  reconcile_progress_callback(ctx, "moving", 3, 4);
  canceller.join();
  EXPECT_TRUE(ctx.cancel->load());
}

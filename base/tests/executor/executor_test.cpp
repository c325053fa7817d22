#include "morvane/base/executor/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wait_helpers.h"

using namespace morvane::base;
using namespace std::chrono_literals;
using morvane::test_support::eventually;

namespace {

// Bounds a wait that would otherwise hang a broken build; never a speed check.
constexpr auto kPatience = 10s;

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(kPatience) == std::future_status::ready;
}

// Collects what the executor reports, and puts the previous handler back.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_executor_failure_handler([this](std::string_view what) {
      std::lock_guard lock(mu_);
      failures_.emplace_back(what);
    });
  }
  void TearDown() override {
    set_executor_failure_handler(previous_);
    executor_testing::fail_next_thread_starts(0);
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  ExecutorFailureHandler previous_;
  std::mutex mu_;
  std::vector<std::string> failures_;
};

// Posts `n` tasks that hold their threads until `gate` opens, and returns
// once all of them are running.
void park(BlockingPool& pool, std::latch& gate, int n) {
  auto parked = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(pool.post([&gate, parked] {
      parked->fetch_add(1);
      gate.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return parked->load() == n; }));
}

using TaskPoolTest = ExecutorTest;
using BlockingPoolTest = ExecutorTest;
using TimersTest = ExecutorTest;
using ExecutorEndToEndTest = ExecutorTest;

TEST_F(TaskPoolTest, RunsEveryTaskAndShutdownDrainsTheQueue) {
  TaskPool pool(2);
  EXPECT_EQ(pool.thread_count(), 2u);
  std::atomic<int> done{0};
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pool.post([&] { done.fetch_add(1); }));
  pool.shutdown();
  EXPECT_EQ(done.load(), 500);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.post([] {}));
  pool.shutdown();  // a second shutdown is harmless
  EXPECT_TRUE(failures().empty());
}

TEST_F(TaskPoolTest, EmptyTaskIsRefused) {
  TaskPool pool(1);
  EXPECT_FALSE(pool.post(nullptr));
  BlockingPool blocking;
  EXPECT_FALSE(blocking.post(nullptr));
}

TEST_F(TaskPoolTest, TaskThatShutsItsOwnPoolDownDoesNotWaitForItself) {
  TaskPool pool(1);
  std::promise<bool> refused_after;
  auto refused = refused_after.get_future();
  ASSERT_TRUE(pool.post([&] {
    pool.shutdown();
    refused_after.set_value(!pool.post([] {}));
  }));
  ASSERT_TRUE(ready(refused));
  EXPECT_TRUE(refused.get());
  pool.shutdown();  // from outside: joins
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST_F(BlockingPoolTest, GrowsPastMinWhenEveryThreadIsBlocked) {
  BlockingPool pool(1, 8);
  EXPECT_EQ(pool.thread_count(), 1u);
  std::latch gate(1);
  park(pool, gate, 3);
  std::promise<void> other;
  auto other_ran = other.get_future();
  ASSERT_TRUE(pool.post([&] { other.set_value(); }));
  // Runs while the three are still parked, so it had a thread of its own.
  EXPECT_TRUE(ready(other_ran));
  EXPECT_TRUE(eventually([&] { return pool.busy_count() == 3; }));
  EXPECT_GE(pool.thread_count(), 4u);
  EXPECT_LE(pool.thread_count(), 8u);
  gate.count_down();
  pool.shutdown();
  EXPECT_EQ(pool.busy_count(), 0u);
}

TEST_F(BlockingPoolTest, AtMaxTasksQueueAndRunWhenAThreadFrees) {
  BlockingPool pool(0, 2);
  std::latch gate(1);
  park(pool, gate, 2);
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(pool.post([&] { queued_ran = true; }));
  // Both threads are held by the gate, so the third task can only wait.
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_FALSE(queued_ran.load());
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return queued_ran.load(); }));
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST_F(BlockingPoolTest, ThreadsIdleAboveMinRetire) {
  BlockingPool pool(1, 6, 20ms);
  std::latch gate(1);
  park(pool, gate, 4);
  EXPECT_EQ(pool.thread_count(), 4u);
  gate.count_down();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
  // The pool still grows again after retiring.
  std::promise<void> again;
  auto again_ran = again.get_future();
  ASSERT_TRUE(pool.post([&] { again.set_value(); }));
  EXPECT_TRUE(ready(again_ran));
}

TEST_F(BlockingPoolTest, ShutdownRunsTasksQueuedBehindABlockedOne) {
  BlockingPool pool(0, 1);
  std::latch gate(1);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.post([&] {
    gate.wait();
    done.fetch_add(1);
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] { done.fetch_add(1); }));
  auto stopped = std::async(std::launch::async, [&] { pool.shutdown(); });
  gate.count_down();
  ASSERT_TRUE(ready(stopped));
  EXPECT_EQ(done.load(), 6);
}

// Every place a task or callback runs: a throw there is reported once and
// the next piece of work still runs.
TEST_F(ExecutorTest, ThrowingWorkIsReportedOnceAndThePoolGoesOn) {
  struct Case {
    const char* where;
    std::function<void(std::function<void()>)> run;
  };
  ManualClock clock;
  TaskPool tasks(1);
  BlockingPool blocking(0, 2);
  Timers timer_thread(clock);
  Timers on_tasks(clock, &tasks);
  const std::vector<Case> cases = {
      {"task pool", [&](std::function<void()> fn) { ASSERT_TRUE(tasks.post(std::move(fn))); }},
      {"blocking pool", [&](std::function<void()> fn) { ASSERT_TRUE(blocking.post(std::move(fn))); }},
      {"timer thread",
       [&](std::function<void()> fn) {
         ASSERT_NE(timer_thread.after(0ms, std::move(fn)), 0u);
         timer_thread.poke();
       }},
      {"timer on task pool",
       [&](std::function<void()> fn) {
         ASSERT_NE(on_tasks.after(0ms, std::move(fn)), 0u);
         on_tasks.poke();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const auto before = failures().size();
    c.run([] { throw std::runtime_error("disk on fire"); });
    c.run([] { throw 42; });
    std::promise<void> next;
    auto next_ran = next.get_future();
    c.run([&] { next.set_value(); });
    ASSERT_TRUE(ready(next_ran));
    ASSERT_TRUE(eventually([&] { return failures().size() >= before + 2; }));
    auto all = failures();
    ASSERT_EQ(all.size(), before + 2);
    // A pool of several threads may report the two in either order.
    std::sort(all.begin() + before, all.end());
    EXPECT_EQ(all[before], "disk on fire");
    EXPECT_EQ(all[before + 1], "unknown exception");
  }
}

TEST(ExecutorFailureHandler, DefaultWritesTheFailureToStderr) {
  const auto previous = set_executor_failure_handler(nullptr);
  ::testing::internal::CaptureStderr();
  {
    TaskPool pool(1);
    ASSERT_TRUE(pool.post([] { throw std::runtime_error("bad block"); }));
  }
  const auto err = ::testing::internal::GetCapturedStderr();
  set_executor_failure_handler(previous);
  EXPECT_EQ(err, "executor task failed: bad block\n");
}

// A thread that cannot be started loses no task: post() says false only
// when nothing can run it, and a later post can start the thread after all.
TEST_F(ExecutorTest, ThreadStartFailureNeverLosesATask) {
  {
    executor_testing::fail_next_thread_starts(3);  // two at construction, one at post
    TaskPool pool(2);
    EXPECT_EQ(pool.thread_count(), 0u);
    EXPECT_FALSE(pool.post([] {}));
    std::promise<void> ran;
    auto ran_f = ran.get_future();
    EXPECT_TRUE(pool.post([&] { ran.set_value(); }));
    EXPECT_TRUE(ready(ran_f));
  }
  {
    BlockingPool pool(0, 4);
    executor_testing::fail_next_thread_starts(1);
    EXPECT_FALSE(pool.post([] {}));
    EXPECT_EQ(pool.thread_count(), 0u);
  }
  {
    BlockingPool pool(0, 4);
    std::latch gate(1);
    park(pool, gate, 1);
    executor_testing::fail_next_thread_starts(1);
    std::promise<void> waited;
    auto waited_f = waited.get_future();
    // No new thread, but the parked one will take it.
    EXPECT_TRUE(pool.post([&] { waited.set_value(); }));
    EXPECT_EQ(pool.thread_count(), 1u);
    gate.count_down();
    EXPECT_TRUE(ready(waited_f));
  }
  {
    executor_testing::fail_next_thread_starts(1);
    Timers timers;
    EXPECT_EQ(timers.after(1ms, [] {}), 0u);
    std::promise<void> fired;
    auto fired_f = fired.get_future();
    EXPECT_NE(timers.after(1ms, [&] { fired.set_value(); }), 0u);
    EXPECT_TRUE(ready(fired_f));
  }
  const auto reported = failures();
  ASSERT_EQ(reported.size(), 6u);
  for (const auto& r : reported) EXPECT_TRUE(r.starts_with("could not start a thread")) << r;
}

// Records the order callbacks run in; a timer set for now marks the end of
// one pass of the timer thread, since due timers run in time order.
struct FiredLog {
  std::mutex mu;
  std::vector<int> order;
  void add(int v) {
    std::lock_guard lock(mu);
    order.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return order;
  }
};

void settle(Timers& timers, const ManualClock& clock) {
  std::promise<void> passed;
  auto f = passed.get_future();
  ASSERT_NE(timers.at(clock.now(), [&] { passed.set_value(); }), 0u);
  ASSERT_TRUE(ready(f));
}

TEST_F(TimersTest, FireInTimeOrderOnlyOnceTheClockGetsThere) {
  ManualClock clock;
  Timers timers(clock);
  FiredLog log;
  timers.after(30ms, [&] { log.add(30); });
  timers.after(10ms, [&] { log.add(10); });
  timers.after(20ms, [&] { log.add(20); });
  timers.after(20ms, [&] { log.add(21); });  // same time: in the order set
  settle(timers, clock);
  EXPECT_TRUE(log.get().empty());

  clock.advance(10ms);  // exactly due
  timers.poke();
  settle(timers, clock);
  EXPECT_EQ(log.get(), (std::vector<int>{10}));

  clock.advance(1h);
  timers.poke();
  settle(timers, clock);
  EXPECT_EQ(log.get(), (std::vector<int>{10, 20, 21, 30}));
}

TEST_F(TimersTest, CancelStopsOnlyATimerThatHasNotStarted) {
  ManualClock clock;
  Timers timers(clock);
  FiredLog log;
  const auto kept = timers.after(5ms, [&] { log.add(1); });
  const auto cancelled = timers.after(5ms, [&] { log.add(2); });
  EXPECT_TRUE(timers.cancel(cancelled));
  EXPECT_FALSE(timers.cancel(cancelled));
  EXPECT_FALSE(timers.cancel(987654));
  clock.advance(5ms);
  timers.poke();
  settle(timers, clock);
  EXPECT_EQ(log.get(), (std::vector<int>{1}));
  EXPECT_FALSE(timers.cancel(kept));
}

TEST_F(TimersTest, CancelReachesACallbackWaitingForItsPool) {
  ManualClock clock;
  TaskPool pool(1);
  Timers timers(clock, &pool);
  std::latch gate(1);
  ASSERT_TRUE(pool.post([&] { gate.wait(); }));
  std::atomic<bool> fired{false};
  const auto id = timers.after(1ms, [&] { fired = true; });
  clock.advance(1ms);
  timers.poke();
  // Handed over or not, it has not started: the pool's only thread is held.
  EXPECT_TRUE(timers.cancel(id));
  gate.count_down();
  pool.shutdown();
  EXPECT_FALSE(fired.load());
}

TEST_F(TimersTest, CallbacksRunOnTheGivenPool) {
  ManualClock clock;
  TaskPool pool(1);
  Timers timers(clock, &pool);
  std::promise<std::thread::id> pool_thread;
  ASSERT_TRUE(pool.post([&] { pool_thread.set_value(std::this_thread::get_id()); }));
  std::promise<std::thread::id> timer_thread;
  auto ran_on = timer_thread.get_future();
  timers.after(3ms, [&] { timer_thread.set_value(std::this_thread::get_id()); });
  clock.advance(3ms);
  timers.poke();
  ASSERT_TRUE(ready(ran_on));
  EXPECT_EQ(ran_on.get(), pool_thread.get_future().get());
}

TEST_F(TimersTest, ShutdownDropsPendingTimersUnrun) {
  ManualClock clock;
  TaskPool pool(1);
  Timers timers(clock, &pool);
  auto token = std::make_shared<int>(0);
  std::atomic<bool> fired{false};
  const auto id = timers.after(1ms, [&fired, token] { fired = true; });
  timers.shutdown();
  EXPECT_EQ(token.use_count(), 1);  // the callback is gone, captures and all
  EXPECT_FALSE(timers.cancel(id));
  EXPECT_EQ(timers.after(0ms, [&] { fired = true; }), 0u);
  clock.advance(1h);
  timers.poke();
  pool.shutdown();
  EXPECT_FALSE(fired.load());
}

TEST_F(TimersTest, CallbackOnTheTimerThreadMayShutItsTimersDown) {
  ManualClock clock;
  auto timers = std::make_unique<Timers>(clock);
  std::atomic<bool> later_fired{false};
  timers->after(2ms, [&] { later_fired = true; });
  std::promise<TimerId> after_shutdown;
  auto refused = after_shutdown.get_future();
  timers->after(1ms, [&] {
    timers->shutdown();
    after_shutdown.set_value(timers->after(0ms, [] {}));
  });
  clock.advance(1ms);
  timers->poke();
  ASSERT_TRUE(ready(refused));
  EXPECT_EQ(refused.get(), 0u);
  timers.reset();  // the timer thread may still be leaving its loop
  EXPECT_FALSE(later_fired.load());
}

TEST_F(TimersTest, CallbackWithNowhereToRunIsReported) {
  ManualClock clock;
  TaskPool pool(1);
  pool.shutdown();
  Timers timers(clock, &pool);
  timers.after(0ms, [] {});
  timers.poke();
  ASSERT_TRUE(eventually([&] { return !failures().empty(); }));
  EXPECT_EQ(failures(), (std::vector<std::string>{"timer callback dropped: its task pool has shut down"}));
}

TEST_F(TimersTest, RealClockTimerFiresByItself) {
  Timers timers;
  std::promise<void> fired;
  auto f = fired.get_future();
  const auto late = timers.after(1h, [] {});
  ASSERT_NE(timers.after(2ms, [&] { fired.set_value(); }), 0u);
  EXPECT_TRUE(ready(f));
  EXPECT_TRUE(timers.cancel(late));
}

TEST_F(ExecutorEndToEndTest, TimerFeedsTasksWhichFeedBlockingWork) {
  ManualClock clock;
  Executor executor(clock, 0, 4);
  EXPECT_GE(executor.tasks().thread_count(), 2u);
  std::promise<std::string> chain;
  auto result = chain.get_future();
  executor.timers().after(50ms, [&] {
    ASSERT_TRUE(executor.tasks().post([&] {
      ASSERT_TRUE(executor.blocking().post([&] { chain.set_value("timer > task > blocking"); }));
    }));
  });
  clock.advance(50ms);
  executor.timers().poke();
  ASSERT_TRUE(ready(result));
  EXPECT_EQ(result.get(), "timer > task > blocking");

  // Work already accepted survives shutdown in every pool.
  std::atomic<int> done{0};
  ASSERT_TRUE(executor.tasks().post([&] {
    done.fetch_add(1);
    executor.blocking().post([&] { done.fetch_add(1); });
  }));
  executor.shutdown();
  EXPECT_EQ(done.load(), 2);
  EXPECT_FALSE(executor.tasks().post([] {}));
  EXPECT_FALSE(executor.blocking().post([] {}));
  EXPECT_EQ(executor.timers().after(0ms, [] {}), 0u);
  EXPECT_TRUE(failures().empty());
}

}  // namespace

// Only a task pool's threads carry the mark; the blocking pool's, the timer
// thread's and the test's own do not.
TEST(ExecutorThreadMark, OnlyTaskPoolThreadsAreMarked) {
  Executor executor;
  const auto mark_on = [](auto&& post) {
    std::promise<bool> seen;
    auto answer = seen.get_future();
    EXPECT_TRUE(post([&seen] { seen.set_value(on_task_pool_thread()); }));
    return answer.get();
  };
  Timers own_thread_timers;  // callbacks on the timer thread itself
  struct Case {
    const char* where;
    std::function<bool()> probe;
    bool marked;
  } cases[] = {
      {"task pool", [&] { return mark_on([&](auto f) { return executor.tasks().post(f); }); }, true},
      {"blocking pool", [&] { return mark_on([&](auto f) { return executor.blocking().post(f); }); }, false},
      {"executor timer (runs on the task pool)",
       [&] { return mark_on([&](auto f) { return executor.timers().after(0ms, f) != 0; }); }, true},
      {"timer thread", [&] { return mark_on([&](auto f) { return own_thread_timers.after(0ms, f) != 0; }); }, false},
      {"test thread", [] { return on_task_pool_thread(); }, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.probe(), c.marked) << c.where;
}

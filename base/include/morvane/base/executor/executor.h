// The process's executor: a pool of fixed threads for short tasks that never
// block, a growing pool for work that blocks, and one timer thread.
//
// Nothing thrown leaves a pool thread: a task or timer callback that throws
// is caught where it ran, reported once through the failure handler, and the
// pool goes on with its next task. When a thread cannot be started
// (std::system_error) no posted task is lost: post() answers false only when
// the pool has no thread at all and none can be started; otherwise the task
// waits for a thread that exists.
//
// Shutting down from one of a pool's own tasks is allowed: it stops intake
// and returns at once, and the next shutdown (or the destructor) from
// outside the pool does the joining. Destroying a pool from one of its own
// tasks is not allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "morvane/base/time/clock.h"

namespace morvane::base {

// Receives the description of every task or callback that threw, of every
// thread that could not be started, and of every timer callback that had
// nowhere to run. The default writes "executor task failed: <what>" to
// stderr. An empty handler restores the default. Answers the handler it
// replaces. The handler runs on the thread that saw the failure.
using ExecutorFailureHandler = std::function<void(std::string_view)>;
ExecutorFailureHandler set_executor_failure_handler(ExecutorFailureHandler handler);

namespace detail {
class WorkerPool;
class TimerQueue;
}  // namespace detail

// Fixed threads for short tasks that never block.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);  // at least 1
  ~TaskPool();                             // shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False once shut down, for an empty task, or when no thread can run it.
  bool post(std::function<void()> task);
  std::size_t thread_count() const;
  // Runs every task already accepted, then joins its threads; idempotent.
  void shutdown();

 private:
  std::unique_ptr<detail::WorkerPool> pool_;
};

// Threads for work that blocks (file I/O, database writer lock waits, long
// transfers). Starts `min_threads`, grows on demand when every thread is
// busy, up to `max_threads` (then tasks queue); a thread idle for `idle`
// above min retires.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t min_threads = 0, std::size_t max_threads = 512,
                        std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False once shut down, for an empty task, or when no thread can run it.
  bool post(std::function<void()> task);
  std::size_t thread_count() const;
  std::size_t busy_count() const;
  // Stops intake, runs every task already accepted (queued ones too: a
  // posted task is a promise), then joins. It waits for running tasks, so a
  // task that blocks for ever holds shutdown for ever: release what your
  // tasks wait on (cancel their token) before shutting down.
  void shutdown();

 private:
  std::unique_ptr<detail::WorkerPool> pool_;
};

// 0 is never a timer.
using TimerId = std::uint64_t;

// One timer thread; callbacks run on `run_on` (or the timer thread when
// null, for tiny callbacks). A timer is due once clock.now() >= its time;
// timers due together run in time order, then in the order they were set.
// With a ManualClock the thread sleeps until poke() or a new earliest timer,
// and never reads the clock itself: poke() and at() read it on the caller's
// thread, the one that advances it. With any other clock it sleeps until the
// earliest timer's time. `run_on` must outlive this object.
class Timers {
 public:
  explicit Timers(const Clock& clock = steady_clock(), TaskPool* run_on = nullptr);
  ~Timers();  // shutdown()
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // 0 when the timer cannot be kept: after shutdown, for an empty callback,
  // or when the timer thread cannot be started.
  TimerId after(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  TimerId at(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  // True when the callback had not started and now never will.
  bool cancel(TimerId id);
  // Re-read the clock now (tests call it after ManualClock::advance).
  void poke();
  // Pending timers are dropped, never run, including those already handed
  // to `run_on` that have not started; a callback running now finishes.
  void shutdown();

 private:
  std::shared_ptr<detail::TimerQueue> queue_;
};

// The process's executor: one of each. Timer callbacks run on the task pool.
class Executor {
 public:
  explicit Executor(const Clock& clock = steady_clock(),
                    std::size_t task_threads = 0 /*0 = hardware threads, at least 2*/,
                    std::size_t blocking_max = 512);
  ~Executor();  // shutdown()
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  TaskPool& tasks();
  BlockingPool& blocking();
  Timers& timers();
  // Timers, then tasks, then blocking: nothing already accepted is lost,
  // since a timer may feed the task pool and a task may feed the blocking pool.
  void shutdown();

 private:
  TaskPool tasks_;
  BlockingPool blocking_;
  Timers timers_;
};

// True on a thread of a TaskPool (while it runs its tasks), false on
// blocking-pool, timer and every other thread. Code that blocks its thread
// on I/O checks it so that it never stalls the short-task pool.
bool on_task_pool_thread();

namespace executor_testing {
// Makes the next `count` thread starts of any pool or timer thread fail as
// the system does when it has no room for a thread.
void fail_next_thread_starts(std::size_t count);
}  // namespace executor_testing

}  // namespace morvane::base

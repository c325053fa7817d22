#include "morvane/base/executor/executor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace morvane::base {

namespace {

std::mutex& handler_mutex() {
  static std::mutex mu;
  return mu;
}

ExecutorFailureHandler& handler_slot() {
  static ExecutorFailureHandler handler;
  return handler;
}

void report_failure(std::string_view what) {
  ExecutorFailureHandler handler;
  {
    std::lock_guard lock(handler_mutex());
    handler = handler_slot();
  }
  if (handler) {
    // A handler that throws must not take the pool thread down with it.
    try {
      handler(what);
      return;
    } catch (...) {
    }
  }
  std::string line = "executor task failed: ";
  line.append(what);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
}

void run_guarded(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown exception");
  }
}

std::atomic<std::size_t> failing_thread_starts{0};

// std::thread's own failure, or the one the test hook asks for.
template <class Body>
std::thread start_thread(Body body) {
  for (auto left = failing_thread_starts.load(); left > 0;) {
    if (failing_thread_starts.compare_exchange_weak(left, left - 1)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start refused for a test");
    }
  }
  return std::thread(std::move(body));
}

std::string thread_start_failure(const std::system_error& e) {
  return std::string("could not start a thread: ") + e.what();
}

}  // namespace

ExecutorFailureHandler set_executor_failure_handler(ExecutorFailureHandler handler) {
  std::lock_guard lock(handler_mutex());
  return std::exchange(handler_slot(), std::move(handler));
}

namespace executor_testing {
void fail_next_thread_starts(std::size_t count) { failing_thread_starts.store(count); }
}  // namespace executor_testing

namespace detail {

class WorkerPool;

namespace {
// The pool whose task this thread is running, so a task that shuts its own
// pool down is told apart from an outside caller.
thread_local const WorkerPool* current_pool = nullptr;
// Set on the threads of a pool without an idle limit: a TaskPool's.
thread_local bool task_pool_thread = false;
}  // namespace

// The one pool behind both kinds: a task pool is a pool whose threads never
// retire and whose minimum is its maximum.
class WorkerPool {
 public:
  WorkerPool(std::size_t min_threads, std::size_t max_threads, std::optional<std::chrono::milliseconds> idle)
      : min_(min_threads), max_(std::max({max_threads, min_threads, std::size_t{1}})), idle_limit_(idle) {
    std::vector<std::string> failures;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < min_; ++i) {
        if (auto failure = spawn_locked()) failures.push_back(std::move(*failure));
      }
    }
    for (const auto& f : failures) report_failure(f);
  }

  ~WorkerPool() { shutdown(); }

  bool post(std::function<void()> task) {
    if (!task) return false;
    std::vector<std::thread> finished;
    std::optional<std::string> failure;
    std::function<void()> refused;
    bool accepted = true;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      queue_.push_back(std::move(task));
      finished.swap(retired_);
      if (free_ >= queue_.size()) {
        cv_.notify_one();
      } else if (workers_.size() < max_) {
        failure = spawn_locked();
        if (failure && workers_.empty()) {
          // No thread would ever run it; hand it back instead of keeping it.
          refused = std::move(queue_.back());
          queue_.pop_back();
          accepted = false;
        }
      }
    }
    for (auto& t : finished) t.join();
    if (failure) report_failure(*failure);
    return accepted;
  }

  std::size_t thread_count() const {
    std::lock_guard lock(mu_);
    return workers_.size();
  }

  std::size_t busy_count() const {
    std::lock_guard lock(mu_);
    return busy_;
  }

  void shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    // Our own task cannot wait for itself; an outside caller joins later.
    if (current_pool == this) return;
    // A second outside caller waits here until the first has joined all.
    std::lock_guard joining(join_mu_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, t] : workers_) threads.push_back(std::move(t));
      workers_.clear();
      for (auto& t : retired_) threads.push_back(std::move(t));
      retired_.clear();
    }
    for (auto& t : threads) t.join();
  }

 private:
  // Answers the failure to report once the lock is released.
  std::optional<std::string> spawn_locked() {
    try {
      std::thread t = start_thread([this] { work(); });
      const auto id = t.get_id();
      workers_.emplace(id, std::move(t));
      // A thread still starting will look at the queue first thing, so it
      // counts as free: otherwise a burst of posts starts needless threads.
      ++free_;
      return std::nullopt;
    } catch (const std::system_error& e) {
      return thread_start_failure(e);
    }
  }

  void work() {
    current_pool = this;
    task_pool_thread = !idle_limit_.has_value();
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        std::function<void()> task = std::move(queue_.front());
        queue_.pop_front();
        --free_;
        ++busy_;
        lock.unlock();
        run_guarded(task);
        // The task's captures go before the lock is taken again: their
        // destructors may post.
        task = nullptr;
        lock.lock();
        --busy_;
        ++free_;
        continue;
      }
      if (stopping_) {
        --free_;
        return;
      }
      const auto ready = [this] { return stopping_ || !queue_.empty(); };
      bool woken = true;
      if (idle_limit_) {
        woken = cv_.wait_for(lock, *idle_limit_, ready);
      } else {
        cv_.wait(lock, ready);
      }
      if (!woken && workers_.size() > min_) {
        --free_;
        // Retire; whoever next posts or shuts down joins this thread.
        auto node = workers_.extract(std::this_thread::get_id());
        retired_.push_back(std::move(node.mapped()));
        return;
      }
    }
  }

  const std::size_t min_;
  const std::size_t max_;
  const std::optional<std::chrono::milliseconds> idle_limit_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> retired_;
  std::size_t free_ = 0;  // threads not running a task: starting or waiting
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::mutex join_mu_;
};

// Shared with callbacks handed to a task pool, so one that starts after the
// Timers object is gone finds the queue still there (and its timer dropped).
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  TimerQueue(const Clock& clock, TaskPool* run_on)
      : clock_(clock), run_on_(run_on), manual_(dynamic_cast<const ManualClock*>(&clock) != nullptr) {}

  TimerId at(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    if (!fn) return 0;
    const auto reading = manual_ ? std::optional(clock_.now()) : std::nullopt;
    std::optional<std::string> failure;
    TimerId id = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return 0;
      note_reading_locked(reading);
      if (!thread_.joinable()) {
        try {
          thread_ = start_thread([self = shared_from_this()] { self->run(); });
        } catch (const std::system_error& e) {
          failure = thread_start_failure(e);
        }
      }
      if (!failure) {
        id = next_id_++;
        const bool earliest = due_.empty() || when < due_.begin()->first;
        due_.emplace(when, id);
        pending_.emplace(id, Pending{when, std::move(fn), false});
        if (earliest) wake_locked();
      }
    }
    if (failure) report_failure(*failure);
    return id;
  }

  bool cancel(TimerId id) {
    std::function<void()> dropped;
    std::lock_guard lock(mu_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    if (!it->second.handed_over) due_.erase({it->second.when, id});
    dropped = std::move(it->second.fn);
    pending_.erase(it);
    return true;
  }

  void poke() {
    const auto reading = manual_ ? std::optional(clock_.now()) : std::nullopt;
    std::lock_guard lock(mu_);
    note_reading_locked(reading);
    wake_locked();
  }

  const Clock& clock() const { return clock_; }

  void shutdown() {
    std::map<TimerId, Pending> dropped;
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(pending_);
      due_.clear();
      wake_locked();
      thread = std::move(thread_);
    }
    // Callbacks' captures may call back in; they go outside the lock.
    dropped.clear();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      // Shut down from a callback on the timer thread: the thread holds the
      // queue alive and leaves its loop once this callback returns.
      thread.detach();
    } else {
      thread.join();
    }
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point when;
    std::function<void()> fn;
    bool handed_over;  // given to the task pool, not started yet
  };

  // A manual clock is a plain variable its owner moves on its own thread, so
  // the timer thread never reads it: it goes by the latest reading taken by
  // callers of poke() and at().
  void note_reading_locked(std::optional<std::chrono::steady_clock::time_point> reading) {
    if (reading && (!manual_now_ || *reading > *manual_now_)) manual_now_ = reading;
  }

  std::chrono::steady_clock::time_point now_locked() const {
    return manual_ ? manual_now_.value_or(std::chrono::steady_clock::time_point::min()) : clock_.now();
  }

  void wake_locked() {
    ++generation_;
    cv_.notify_all();
  }

  // Takes the timer's callback if it may still start; a cancelled or
  // dropped timer answers nothing.
  std::function<void()> claim(TimerId id) {
    std::lock_guard lock(mu_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return nullptr;
    auto fn = std::move(it->second.fn);
    pending_.erase(it);
    return fn;
  }

  void start(TimerId id) {
    if (auto fn = claim(id)) run_guarded(fn);
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // Any poke or new earliest timer after this point re-runs the loop.
      const auto seen = generation_;
      const auto now = now_locked();
      std::vector<TimerId> ready;
      while (!due_.empty() && due_.begin()->first <= now) {
        ready.push_back(due_.begin()->second);
        due_.erase(due_.begin());
      }
      if (!ready.empty()) {
        if (run_on_) {
          for (const auto id : ready) pending_.at(id).handed_over = true;
        }
        lock.unlock();
        dispatch(ready);
        lock.lock();
        continue;
      }
      const auto woken = [this, seen] { return stopping_ || generation_ != seen; };
      if (due_.empty() || manual_) {
        cv_.wait(lock, woken);
      } else {
        // Any clock but a manual one is taken to run at the real rate. A
        // far-off timer is waited for in steps, so the sum cannot overflow.
        const auto wait = std::min<std::chrono::steady_clock::duration>(due_.begin()->first - now,
                                                                       std::chrono::hours(1));
        cv_.wait_until(lock, std::chrono::steady_clock::now() + wait, woken);
      }
    }
  }

  void dispatch(const std::vector<TimerId>& ready) {
    for (const auto id : ready) {
      if (!run_on_) {
        start(id);
        continue;
      }
      if (!run_on_->post([self = shared_from_this(), id] { self->start(id); })) {
        if (claim(id)) report_failure("timer callback dropped: its task pool has shut down");
      }
    }
  }

  const Clock& clock_;
  TaskPool* const run_on_;
  const bool manual_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<std::chrono::steady_clock::time_point, TimerId>> due_;
  std::map<TimerId, Pending> pending_;
  TimerId next_id_ = 1;
  std::uint64_t generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> manual_now_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace detail

bool on_task_pool_thread() { return detail::task_pool_thread; }

TaskPool::TaskPool(std::size_t threads)
    : pool_(std::make_unique<detail::WorkerPool>(std::max<std::size_t>(threads, 1),
                                                 std::max<std::size_t>(threads, 1), std::nullopt)) {}
TaskPool::~TaskPool() { shutdown(); }
bool TaskPool::post(std::function<void()> task) { return pool_->post(std::move(task)); }
std::size_t TaskPool::thread_count() const { return pool_->thread_count(); }
void TaskPool::shutdown() { pool_->shutdown(); }

BlockingPool::BlockingPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle)
    : pool_(std::make_unique<detail::WorkerPool>(min_threads, max_threads, idle)) {}
BlockingPool::~BlockingPool() { shutdown(); }
bool BlockingPool::post(std::function<void()> task) { return pool_->post(std::move(task)); }
std::size_t BlockingPool::thread_count() const { return pool_->thread_count(); }
std::size_t BlockingPool::busy_count() const { return pool_->busy_count(); }
void BlockingPool::shutdown() { pool_->shutdown(); }

Timers::Timers(const Clock& clock, TaskPool* run_on) : queue_(std::make_shared<detail::TimerQueue>(clock, run_on)) {}
Timers::~Timers() { shutdown(); }
TimerId Timers::after(std::chrono::steady_clock::duration delay, std::function<void()> fn) {
  using TimePoint = std::chrono::steady_clock::time_point;
  const auto now = queue_->clock().now();
  // Saturates, so "never, in practice" stays in the future.
  const auto when = delay > TimePoint::max() - now ? TimePoint::max() : now + delay;
  return queue_->at(when, std::move(fn));
}
TimerId Timers::at(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  return queue_->at(when, std::move(fn));
}
bool Timers::cancel(TimerId id) { return queue_->cancel(id); }
void Timers::poke() { queue_->poke(); }
void Timers::shutdown() { queue_->shutdown(); }

namespace {
std::size_t default_task_threads(std::size_t asked) {
  if (asked > 0) return asked;
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}
}  // namespace

Executor::Executor(const Clock& clock, std::size_t task_threads, std::size_t blocking_max)
    : tasks_(default_task_threads(task_threads)), blocking_(0, blocking_max), timers_(clock, &tasks_) {}
Executor::~Executor() { shutdown(); }
TaskPool& Executor::tasks() { return tasks_; }
BlockingPool& Executor::blocking() { return blocking_; }
Timers& Executor::timers() { return timers_; }
void Executor::shutdown() {
  timers_.shutdown();
  tasks_.shutdown();
  blocking_.shutdown();
}

}  // namespace morvane::base

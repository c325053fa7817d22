// The command thread.
#include "morvane/desktop/program/command_thread.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace morvane::desktop {

// Shared with the detached thread through a shared_ptr, so it outlives the CommandThread while the
// loop still runs.
struct CommandThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  bool closed = false;
  bool busy = false;
  bool ended = false;

  void loop() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return closed || !jobs.empty(); });
      // Being closed wins over queued jobs; close() has already taken the queue and answers those
      // jobs itself.
      if (closed) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lock.unlock();
      try {
        // Jobs get true when they run and false when they are dropped, whether by post() after
        // closing or by close().
        job(true);
      } catch (...) {
        // A job answers its own failures; nothing thrown ends the thread.
      }
      // The job, and whatever it captures, is destroyed before busy is cleared and waiters are
      // woken.
      job = nullptr;
      lock.lock();
      busy = false;
      changed.notify_all();
    }
    ended = true;
    changed.notify_all();
  }
};

std::expected<std::unique_ptr<CommandThread>, std::string> CommandThread::start() {
  auto state = std::make_shared<State>();
  try {
    std::thread([state] { state->loop(); }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the command thread: ") + error.what());
  }
  return std::unique_ptr<CommandThread>(new CommandThread(std::move(state)));
}

CommandThread::~CommandThread() { close(std::chrono::seconds(2)); }

bool CommandThread::post(Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      state_->jobs.push_back(std::move(job));
      state_->changed.notify_all();
      return true;
    }
  }
  // A job posted after closing is told false, on the caller's own thread.
  job(false);
  return false;
}

bool CommandThread::run_and_wait(const std::function<void()>& job) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  post([&job, done](bool run) {
    if (run) job();
    done->set_value(run);
  });
  // Blocks until the job runs or is dropped, and answers which happened. Called from a job on the
  // command thread, it would wait on itself.
  return result.get();
}

bool CommandThread::close(std::chrono::milliseconds bound) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->jobs);
    state_->changed.notify_all();
  }
  // Dropped jobs are answered outside the lock, so they may post or close without deadlocking.
  for (auto& job : dropped) job(false);
  std::unique_lock lock(state_->mutex);
  // True when the loop ended within the bound. A job already running is not interrupted. The
  // destructor allows two seconds.
  return state_->changed.wait_for(lock, bound, [&] { return state_->ended; });
}

}  // namespace morvane::desktop

// The one thread on which the set-up hook and then every sync command run,
// one at a time, in the order they arrive.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace morvane::desktop {

class CommandThread {
 public:
  // A job is called with true when it runs, or with false when it is
  // dropped because the thread closed before its turn.
  using Job = std::function<void(bool run)>;

  static std::expected<std::unique_ptr<CommandThread>, std::string> start();
  // Closes; a job that is still running after a short wait is left to end
  // by itself (the program is exiting).
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // False once closed (the job is dropped at once).
  bool post(Job job);
  // Runs `job` on the thread and waits for it; false when closed.
  bool run_and_wait(const std::function<void()>& job);
  // Stops intake, drops jobs that have not started and waits up to `bound`
  // for the one running now. True when the thread is idle.
  bool close(std::chrono::milliseconds bound);

  struct State;

 private:
  explicit CommandThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morvane::desktop

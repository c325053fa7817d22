// SIGINT and SIGTERM as the program's exit event. The handler only writes
// the signal's number to a pipe; a thread of its own reads it and calls
// back, so the exit work never runs inside a signal handler. Signals are
// not blocked, so children started meanwhile inherit nothing unusual.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace morvane::desktop {

class ExitSignals {
 public:
  // One watch per process at a time.
  static std::expected<std::unique_ptr<ExitSignals>, std::string> watch(std::function<void(int signal)> on_signal);
  // Puts the earlier handlers back and ends the thread.
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  struct Impl;

 private:
  explicit ExitSignals(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvane::desktop

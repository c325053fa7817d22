// Child processes with pipes: the platform half of running outside programs.
//
// Every child is started by absolute path in a process group of its own, so
// stopping it (cancel, deadline, destruction) ends the whole tree it started,
// not just the first process. The child gets default signal dispositions and
// an empty signal mask, and receives only descriptors 0, 1 and 2: every other
// descriptor is closed in the child, so a long-lived child never holds the
// pipe of another run open. A child never outlives this process: the kernel
// kills it when this process ends, however it ends (ExifTool in -stay_open
// mode would otherwise run for ever once its input is gone). This process
// ignores SIGPIPE from the first spawn on, so writing to a child that went
// away fails with EPIPE instead of killing us. A child killed by a signal
// reports 128 + the signal number.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/base/files/unique_fd.h"

namespace morvane::base {

struct ProcessSpec {
  // A path (contains "/") is started as it is; a bare name is looked up with
  // find_program in this process's PATH.
  std::string program;
  // argv[1..]; each item reaches the program as one argument, no shell.
  std::vector<std::string> arguments;
};

struct ProcessError {
  int code = 0;  // errno
  std::string message;
};

enum class StdinMode { Null, Pipe };

// Where a program given by bare name is found: the first regular file with
// execute permission called `name` in the folders of `search_path` (PATH's
// syntax). Empty and relative entries are skipped, so a program is never
// taken from wherever the process happens to stand. The error is ENOENT, or
// EACCES when only files without execute permission were found.
std::expected<std::string, int> find_program(std::string_view name, std::string_view search_path);

// Sets SIGPIPE to ignored for the whole process (idempotent).
void ignore_sigpipe();

// Exit status as a number: the exit code, or 128 + the signal for a child
// killed by a signal.
std::uint32_t exit_code_from_wait_status(int status);

// A started child. Owns its pipe ends (close-on-exec, non-blocking) and, until
// reaped, its process id. Destroying a child that has not been reaped kills
// its group and reaps it.
class ChildProcess {
 public:
  static std::expected<ChildProcess, ProcessError> spawn(const ProcessSpec& spec, StdinMode stdin_mode);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // -1 when not piped or already closed.
  int stdin_fd() const { return stdin_fd_.get(); }
  int stdout_fd() const { return stdout_fd_.get(); }
  int stderr_fd() const { return stderr_fd_.get(); }
  // A descriptor that becomes readable when the child ends, or -1 when the
  // system offers none (then poll the child instead).
  int exit_fd() const { return pidfd_.get(); }

  void close_stdin();
  void close_stdout();
  void close_stderr();

  // Whether the child has ended, without waiting and without reaping it (the
  // process id stays reserved, so signalling the group stays safe).
  std::expected<bool, ProcessError> has_exited();
  // Waits for the end, reaps the child and returns its exit code; later
  // calls return the same code.
  std::uint32_t wait();
  // Sends `signal` to every process of the child's group (no-op once reaped).
  void kill_group(int signal);
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  void close_all();

  pid_t pid_ = -1;
  UniqueFd stdin_fd_;
  UniqueFd stdout_fd_;
  UniqueFd stderr_fd_;
  UniqueFd pidfd_;
  bool reaped_ = false;
  std::uint32_t exit_code_ = 0;
};

enum class ProcessEnd {
  Exited,    // ended by itself; output complete
  TimedOut,  // the time limit passed; the group was killed, output dropped
  Stopped,   // should_stop answered true; the group was killed, output dropped
};

struct ProcessRun {
  ProcessEnd end = ProcessEnd::Exited;
  std::uint32_t exit_code = 0;
  std::string out;
  std::string err;
};

struct RunControl {
  // No limit when absent. Measured from just after the start.
  std::optional<std::chrono::steady_clock::duration> time_limit;
  // Asked on every pass of the wait loop; true stops the run.
  std::function<bool()> should_stop;
  // Longest sleep between two passes.
  std::chrono::milliseconds poll_interval{20};
};

// Starts the program, feeds it `input` (standard input is the null device
// when absent; write errors are ignored, as a child may stop reading), and
// collects both outputs whole (no size limit) until the child has ended and
// both streams are closed. The time limit and should_stop stay in force until
// then, so children left behind holding the pipes cannot hang the caller.
// Errors: the program could not be started, or waiting for it failed.
std::expected<ProcessRun, ProcessError> run_process(const ProcessSpec& spec, std::optional<std::string> input,
                                                    const RunControl& control);

}  // namespace morvane::base

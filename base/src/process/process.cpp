#include "morvane/base/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"

extern char** environ;

namespace morvane::base {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe; 0 or the errno of the failure.
int open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return 0;
}

ProcessError make_error(int err, std::string_view what) {
  return ProcessError{err, fmt::format("{}: {}", what, errno_text(err))};
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    // pidfd_open descriptors are close-on-exec already.
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::uint32_t exit_code_from_wait_status(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  // Stopped or continued children are never reported by the waits used here;
  // anything else must not look like success.
  return 255u;
}

std::expected<ChildProcess, ProcessError> ChildProcess::spawn(const ProcessSpec& spec, StdinMode stdin_mode) {
  ignore_sigpipe();
  if (spec.program.empty()) return std::unexpected(ProcessError{ENOENT, "no program given"});

  Pipe in, out, err;
  int e = stdin_mode == StdinMode::Pipe ? open_pipe(in) : 0;
  if (e == 0) e = open_pipe(out);
  if (e == 0) e = open_pipe(err);
  if (e != 0) return std::unexpected(make_error(e, "could not create a pipe"));

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return std::unexpected(make_error(rc, "could not prepare the process"));
  setup.actions_ok = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return std::unexpected(make_error(rc, "could not prepare the process"));
  setup.attr_ok = true;

  // dup2 onto 0/1/2 clears close-on-exec on the copies; everything else the
  // child might have inherited is closed by closefrom.
  if (stdin_mode == StdinMode::Pipe) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  } else {
    rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                              POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc != 0) return std::unexpected(make_error(rc, "could not prepare the process"));

  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool search = spec.program.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
              : posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(make_error(rc, fmt::format("could not start {}", spec.program)));

  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = std::move(in.write);
  child.stdout_fd_ = std::move(out.read);
  child.stderr_fd_ = std::move(err.read);
  for (const UniqueFd* fd : {&child.stdin_fd_, &child.stdout_fd_, &child.stderr_fd_}) {
    if (fd->valid()) set_nonblocking(fd->get());
  }
  child.pidfd_.reset(open_pidfd(pid));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      kill_group(SIGKILL);
      wait();
    }
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
    stderr_fd_ = std::move(other.stderr_fd_);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = other.exit_code_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill_group(SIGKILL);
    wait();
  }
  close_all();
}

void ChildProcess::close_all() {
  stdin_fd_.reset();
  stdout_fd_.reset();
  stderr_fd_.reset();
  pidfd_.reset();
}

void ChildProcess::close_stdin() { stdin_fd_.reset(); }
void ChildProcess::close_stdout() { stdout_fd_.reset(); }
void ChildProcess::close_stderr() { stderr_fd_.reset(); }

std::expected<bool, ProcessError> ChildProcess::has_exited() {
  if (reaped_) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(make_error(errno, "could not ask whether the program ended"));
  }
  return info.si_pid == pid_;
}

std::uint32_t ChildProcess::wait() {
  if (reaped_ || pid_ <= 0) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  exit_code_ = r == pid_ ? exit_code_from_wait_status(status) : 255u;
  pidfd_.reset();
  return exit_code_;
}

void ChildProcess::kill_group(int signal) {
  // Until reaped, the child's id is reserved, so the group id cannot name
  // some unrelated later process.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, signal);
}

namespace {

// Reads what is available; returns false once the stream is finished
// (end of stream or a read error, keeping what was read).
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

}  // namespace

std::expected<ProcessRun, ProcessError> run_process(const ProcessSpec& spec, std::optional<std::string> input,
                                                    const RunControl& control) {
  auto started = ChildProcess::spawn(spec, input ? StdinMode::Pipe : StdinMode::Null);
  if (!started) return std::unexpected(started.error());
  ChildProcess child = std::move(*started);

  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (control.time_limit) deadline = clock::now() + *control.time_limit;

  ProcessRun run;
  std::size_t written = 0;
  if (input && input->empty()) child.close_stdin();
  bool exited = false;
  ProcessEnd stop_reason = ProcessEnd::Exited;

  for (;;) {
    if (!exited) {
      auto ended = child.has_exited();
      if (!ended) {
        child.kill_group(SIGKILL);
        child.wait();
        return std::unexpected(ended.error());
      }
      exited = *ended;
    }
    if (exited && child.stdout_fd() < 0 && child.stderr_fd() < 0) break;
    if (control.should_stop && control.should_stop()) {
      stop_reason = ProcessEnd::Stopped;
      break;
    }
    auto now = clock::now();
    if (deadline && now >= *deadline) {
      stop_reason = ProcessEnd::TimedOut;
      break;
    }

    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, exit_i = -1;
    if (child.stdout_fd() >= 0) {
      out_i = n;
      fds[n++] = {child.stdout_fd(), POLLIN, 0};
    }
    if (child.stderr_fd() >= 0) {
      err_i = n;
      fds[n++] = {child.stderr_fd(), POLLIN, 0};
    }
    if (child.stdin_fd() >= 0) {
      in_i = n;
      fds[n++] = {child.stdin_fd(), POLLOUT, 0};
    }
    if (!exited && child.exit_fd() >= 0) {
      exit_i = n;
      fds[n++] = {child.exit_fd(), POLLIN, 0};
    }
    auto wait_for = control.poll_interval;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) + std::chrono::milliseconds(1);
      if (left < wait_for) wait_for = left;
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_for.count()));
    if (ready <= 0) continue;  // timeout or EINTR: next pass re-checks everything
    (void)exit_i;
    if (out_i >= 0 && fds[out_i].revents != 0 && !drain(child.stdout_fd(), run.out)) child.close_stdout();
    if (err_i >= 0 && fds[err_i].revents != 0 && !drain(child.stderr_fd(), run.err)) child.close_stderr();
    if (in_i >= 0 && fds[in_i].revents != 0) {
      if (fds[in_i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        child.close_stdin();
      } else {
        while (written < input->size()) {
          ssize_t w = ::write(child.stdin_fd(), input->data() + written, input->size() - written);
          if (w > 0) {
            written += static_cast<std::size_t>(w);
            continue;
          }
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          written = input->size();  // the child stopped reading: drop the rest
        }
        if (written >= input->size()) {
          child.close_stdin();
          input.reset();
        }
      }
    }
  }

  if (stop_reason != ProcessEnd::Exited) {
    child.kill_group(SIGKILL);
    child.wait();
    run.end = stop_reason;
    run.out.clear();
    run.err.clear();
    return run;
  }
  child.close_stdin();
  run.exit_code = child.wait();
  run.end = ProcessEnd::Exited;
  return run;
}

}  // namespace morvane::base

#include "morvane/base/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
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

constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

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

// Children are started by one launcher thread that lives as long as the
// process. Each child asks the kernel to kill it when its parent goes
// (PR_SET_PDEATHSIG), and Linux counts the *thread* that created a child as
// its parent: started from a worker thread, a child would be killed when
// that worker ends, while from the launcher it lives exactly as long as the
// process. posix_spawn cannot arm that signal between fork and exec, so the
// child is made with clone(CLONE_VM | CLONE_VFORK) on a stack of its own,
// as posix_spawn itself does, and prepared by hand.
class Launcher {
 public:
  // The launcher of this process, started on first use; null when its
  // thread cannot start.
  static Launcher* for_this_process();

  // Runs `work` on the launcher thread and waits for it to finish.
  void run(const std::function<void()>& work);

 private:
  struct Job {
    const std::function<void()>* work;
    bool finished = false;
  };

  explicit Launcher(pid_t owner) : owner_(owner) {}
  void serve();

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_;
  bool retired_ = false;
};

// Never freed: a launcher's thread runs until the process ends. A process
// forked from this one inherits the pointer but not the thread (nor a sane
// mutex), so a launcher belongs to the process id that made it.
std::atomic<Launcher*> g_launcher{nullptr};

Launcher* Launcher::for_this_process() {
  const pid_t self = ::getpid();
  Launcher* fresh = nullptr;
  for (;;) {
    Launcher* current = g_launcher.load(std::memory_order_acquire);
    if (current != nullptr && current->owner_ == self) {
      if (fresh != nullptr) {
        // Another thread installed its launcher first: ours ends unused.
        std::lock_guard lock(fresh->mutex_);
        fresh->retired_ = true;
        fresh->changed_.notify_all();
      }
      return current;
    }
    if (fresh == nullptr) {
      fresh = new Launcher(self);
      try {
        std::thread([fresh] {
          fresh->serve();
          delete fresh;
        }).detach();
      } catch (const std::system_error&) {
        delete fresh;
        return nullptr;
      }
    }
    if (g_launcher.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
  }
}

void Launcher::run(const std::function<void()>& work) {
  Job job{&work};
  std::unique_lock lock(mutex_);
  jobs_.push_back(&job);
  changed_.notify_all();
  changed_.wait(lock, [&] { return job.finished; });
}

void Launcher::serve() {
  // No signal handler ever runs here, so none can run in a child that
  // shares this thread's memory before it has reset them.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ::pthread_setname_np(::pthread_self(), "morvane-launch");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return retired_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // retired, and nobody waits
    Job* job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    (*job->work)();
    lock.lock();
    job->finished = true;
    changed_.notify_all();
  }
}

// Everything the child needs, prepared before it exists: between clone and
// exec it may only make system calls.
struct LaunchPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {-1, -1, -1};  // -1 for 0: the null device
  pid_t parent = 0;
  int fd_limit = 0;
  // Written by the child (it shares this memory) when it cannot exec.
  std::atomic<int> failure{0};
};

[[noreturn]] void child_fails(LaunchPlan& plan, int err) {
  plan.failure.store(err, std::memory_order_relaxed);
  ::_exit(127);
}

int launch_child(void* arg) {
  LaunchPlan& plan = *static_cast<LaunchPlan*>(arg);
  // Every signal back to its default while all are still blocked, so that no
  // handler of the parent ever runs here. SIGKILL, SIGSTOP and the C
  // library's own signals refuse, which changes nothing.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (::setpgid(0, 0) != 0) child_fails(plan, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan, errno);
  // The parent may have died before the signal was armed; then nobody
  // would ever send it.
  if (::getppid() != plan.parent) child_fails(plan, ESRCH);
  // Lifted above 2 first, so that placing one stream cannot overwrite
  // another's source.
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    int source = plan.streams[i];
    if (source < 0) source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0) child_fails(plan, errno);
    lifted[i] = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
    if (lifted[i] < 0) child_fails(plan, errno);
  }
  // dup2 leaves 0, 1 and 2 open across exec; nothing else goes along.
  for (int i = 0; i < 3; ++i) {
    if (::dup2(lifted[i], i) < 0) child_fails(plan, errno);
  }
  if (::close_range(3, ~0u, 0) != 0) {
    for (int fd = 3; fd < plan.fd_limit; ++fd) ::close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fails(plan, errno);
}

// Runs on the launcher thread. The answer is the child's id, or -1 with `err`.
pid_t clone_child(LaunchPlan& plan, int& err) {
  constexpr std::size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    err = errno;
    return -1;
  }
  // CLONE_VFORK: this thread goes on once the child has called exec or
  // ended, so its failure, if any, is known here.
  const pid_t pid = ::clone(launch_child, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            &plan);
  const int clone_err = errno;
  ::munmap(stack, kStackSize);
  if (pid < 0) {
    err = clone_err;
    return -1;
  }
  if (const int failure = plan.failure.load(std::memory_order_relaxed); failure != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    err = failure;
    return -1;
  }
  return pid;
}

}  // namespace

std::expected<std::string, int> find_program(std::string_view name, std::string_view search_path) {
  int error = ENOENT;
  while (true) {
    const auto colon = search_path.find(':');
    const std::string_view folder = search_path.substr(0, colon);
    if (folder.starts_with('/')) {
      std::string candidate(folder);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        error = EACCES;
      }
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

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
  const std::string started = fmt::format("could not start {}", spec.program);

  // A bare name is resolved here, by our own search: the C library's would
  // also look in the current folder for an empty PATH entry.
  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    const char* search = ::getenv("PATH");
    auto found = find_program(spec.program, search != nullptr ? search : kDefaultSearchPath);
    if (!found) return std::unexpected(make_error(found.error(), started));
    path = std::move(*found);
  }

  Pipe in, out, err;
  int e = stdin_mode == StdinMode::Pipe ? open_pipe(in) : 0;
  if (e == 0) e = open_pipe(out);
  if (e == 0) e = open_pipe(err);
  if (e != 0) return std::unexpected(make_error(e, "could not create a pipe"));

  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  LaunchPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.streams[0] = stdin_mode == StdinMode::Pipe ? in.read.get() : -1;
  plan.streams[1] = out.write.get();
  plan.streams[2] = err.write.get();
  plan.parent = ::getpid();
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  plan.fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  Launcher* launcher = Launcher::for_this_process();
  if (launcher == nullptr) return std::unexpected(make_error(EAGAIN, started));
  pid_t pid = -1;
  int launch_error = 0;
  launcher->run([&] { pid = clone_child(plan, launch_error); });
  if (pid < 0) return std::unexpected(make_error(launch_error, started));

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
    if (ready < 0 && errno != EINTR) {
      // Failing again at once on every pass would spin until the time limit.
      const int poll_error = errno;
      child.kill_group(SIGKILL);
      child.wait();
      return std::unexpected(make_error(poll_error, "could not wait for the program"));
    }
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

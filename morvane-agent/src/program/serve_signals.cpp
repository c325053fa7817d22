// SIGINT and SIGTERM stay blocked in every thread and are read from a
// signalfd by one watcher thread, so no handler ever runs in the middle of
// other code and the stop is an ordinary call on an ordinary thread.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "morvane/agent/program/serve.h"

namespace morvane::agent {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process as the signal would have if it had never been caught.
[[noreturn]] void take_default_action(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signo, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  // Raised at this thread with the signal unblocked here only: the kernel
  // delivers it now, and its default action ends the whole process.
  (void)::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  (void)::raise(signo);
  ::_exit(128 + signo);  // only when the signal's action was not to end the process
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopSignalWatcher::Impl {
  StopRequest stop;
  Early early = Early::DefaultAction;
  int signal_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> serving{false};
  bool fired = false;  // watcher thread only
  std::thread thread;

  ~Impl() {
    if (signal_fd >= 0) ::close(signal_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void on_signal(int signo) {
    const bool may_stop = serving.load() || early == Early::Stop;
    if (may_stop && !fired) {
      fired = true;
      stop.request();
      return;
    }
    // Before serving in a terminal, or a second signal while stopping.
    take_default_action(signo);
  }

  void run() {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        const ssize_t got = ::read(signal_fd, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info)) on_signal(static_cast<int>(info.ssi_signo));
      }
    }
  }
};

AgentResult<std::unique_ptr<StopSignalWatcher>> StopSignalWatcher::start(StopRequest stop, Early early) {
  auto impl = std::make_unique<Impl>();
  impl->stop = std::move(stop);
  impl->early = early;
  // Blocked here too, so the thread started below inherits the mask even
  // when the caller forgot; other threads must have blocked them already.
  block_stop_signals();
  const sigset_t set = stop_signals();
  impl->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (impl->signal_fd < 0) return fail(AgentError::io(errno).wrap("watch the stop signals"));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail(AgentError::io(errno).wrap("watch the stop signals"));
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return fail(AgentError::io(error.code().value()).wrap("start the stop-signal thread"));
  }
  return std::unique_ptr<StopSignalWatcher>(new StopSignalWatcher(std::move(impl)));
}

StopSignalWatcher::StopSignalWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignalWatcher::~StopSignalWatcher() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

void StopSignalWatcher::serving_began() { impl_->serving.store(true); }

}  // namespace morvane::agent

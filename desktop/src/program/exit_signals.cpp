// The exit signals' self-pipe and its reader.
#include "morvane/desktop/program/exit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace morvane::desktop {

namespace {

// Holds the write end of the one watched pipe, or -1 when no watch is active. The compare-exchange
// in watch lets only one watch own it at a time, and the handler reads it atomically.
std::atomic<int> g_signal_pipe{-1};

// Runs in signal context, so it only pushes the signal number into the pipe as one byte; the
// callback runs later on the reader thread. errno is saved and restored so the interrupted code
// sees its own value.
void on_exit_signal(int signal) {
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    // SIGINT and SIGTERM are nonzero and fit in a byte, so they never look like the stop byte 0
    // that the destructor writes.
    const auto byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

struct ExitSignals::Impl {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::thread reader;
};

ExitSignals::ExitSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<ExitSignals>, std::string> ExitSignals::watch(std::function<void(int)> on_signal) {
  auto impl = std::make_unique<Impl>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(std::string("cannot make the signal pipe: ") + std::strerror(errno));
  }
  impl->read_fd = fds[0];
  impl->write_fd = fds[1];
  int expected = -1;
  // Only the first watch can move the slot from -1 to its write end. A second watch closes both of
  // its new ends and fails.
  if (!g_signal_pipe.compare_exchange_strong(expected, impl->write_fd)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected("the exit signals are already watched");
  }
  try {
    // The reader blocks in poll and reads one byte at a time. Byte 0 or end of file ends the loop;
    // a failed non-blocking read or an interrupted poll loops again.
    impl->reader = std::thread([read_fd = impl->read_fd, on_signal = std::move(on_signal)] {
      while (true) {
        pollfd p{read_fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        unsigned char byte = 0;
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 1) {
          if (byte == 0) return;  // the watch ends
          on_signal(byte);
        } else if (n == 0) {
          return;
        }
      }
    });
  } catch (const std::system_error& error) {
    // The slot is given back so that a later watch can claim it.
    g_signal_pipe.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("cannot start the signal thread: ") + error.what());
  }
  // Handlers are installed only once the reader runs, and the previous actions are kept for the
  // destructor. SA_RESTART makes system calls interrupted elsewhere resume.
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &impl->old_int);
  ::sigaction(SIGTERM, &action, &impl->old_term);
  return std::unique_ptr<ExitSignals>(new ExitSignals(std::move(impl)));
}

// Order matters here. The old handlers come back first, then the slot is cleared so the handler
// writes nothing more. The stop byte is sent last, and the ends are closed only after the join.
ExitSignals::~ExitSignals() {
  ::sigaction(SIGINT, &impl_->old_int, nullptr);
  ::sigaction(SIGTERM, &impl_->old_term, nullptr);
  g_signal_pipe.store(-1);
  const unsigned char stop = 0;
  // The pipe is non-blocking: if it is full, the reader has bytes to read
  // and will see the stop byte after them once there is room.
  while (::write(impl_->write_fd, &stop, 1) < 0 && errno == EAGAIN) {
    pollfd p{impl_->write_fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  if (impl_->reader.joinable()) impl_->reader.join();
  ::close(impl_->read_fd);
  ::close(impl_->write_fd);
}

}  // namespace morvane::desktop

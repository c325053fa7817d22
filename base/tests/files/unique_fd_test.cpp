/*
 * Checks UniqueFd's ownership rules and the write_all helper on pipe descriptors. UniqueFd is
 * expected to close its descriptor when destroyed, reset or closed, to hand it over when moved,
 * and to let go of it without closing on release. close reports errno, such as EBADF for a
 * descriptor already closed elsewhere. write_all must deliver a whole buffer across signal
 * interruptions and short writes: a writer thread is hit with SIGUSR1 while the main thread drains
 * the pipe. On failure it must return the errno of the failing write.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "morvane/base/files/unique_fd.h"
#include "morvane/base/process/process.h"

using namespace morvane::base;

namespace {

// F_GETFD fails on a closed descriptor, so success means the number is still open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct PipeFds {
  int read = -1;
  int write = -1;
};

PipeFds make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

// Reads until end of stream.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR is retried; end of stream or any other error ends the read with what was gathered so
    // far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

TEST(UniqueFd, OwnsExactlyOneDescriptorAtATime) {
  auto [r, w] = make_pipe();
  {
    UniqueFd a(r);
    EXPECT_TRUE(a.valid());
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), r);
    UniqueFd c;
    EXPECT_FALSE(c.valid());
    c = std::move(b);
    // c now owns r after two moves, none of which closed it.
    EXPECT_TRUE(is_open(r));
  }
  EXPECT_FALSE(is_open(r));  // the last owner closed it

  UniqueFd holder(w);
  const int other = ::dup(w);
  ASSERT_GE(other, 0);
  holder.reset(other);
  EXPECT_FALSE(is_open(w));  // reset closes the descriptor it replaces
  EXPECT_EQ(holder.get(), other);
  const int taken = holder.release();
  EXPECT_FALSE(holder.valid());
  holder.reset();
  EXPECT_TRUE(is_open(taken));  // released: no longer the holder's to close
  ::close(taken);
}

TEST(UniqueFd, CloseReportsItsOwnFailure) {
  auto [r, w] = make_pipe();
  UniqueFd fine(w);
  EXPECT_TRUE(fine.close());
  EXPECT_FALSE(fine.valid());
  EXPECT_FALSE(is_open(w));
  EXPECT_TRUE(fine.close());  // closing nothing succeeds

  // Someone else closed it behind the owner's back.
  UniqueFd stale(r);
  ASSERT_EQ(::close(r), 0);
  auto closed = stale.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), EBADF);
  EXPECT_FALSE(stale.valid());
}

extern "C" void interrupt_only(int) {}

TEST(WriteAll, GoesOnAfterInterruptionsAndShortWrites) {
  // A handler without SA_RESTART: a write blocked on the full pipe comes
  // back with EINTR, or short when part of the buffer had gone through.
  struct sigaction sa {}, old {};
  // sa_flags stays zero from the value-initialisation, so SA_RESTART is off and interrupted writes
  // return to write_all.
  sa.sa_handler = interrupt_only;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  auto [r, w] = make_pipe();
  UniqueFd reader(r), writer(w);
  // Far more than a pipe buffer holds, so the writer blocks and the signals arrive mid-write.
  std::string data(8 << 20, '\0');
  // The pattern changes from byte to byte, so a lost or repeated chunk would make the final
  // comparison fail.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

  std::atomic<bool> done{false};
  std::expected<void, int> result;
  std::thread writing([&] {
    result = write_all(writer.get(), data);
    // Closing the write end lets read_all see end of stream and return.
    writer.reset();
    done = true;
  });
  const pthread_t target = writing.native_handle();
  std::thread interrupting([&] {
    // Signals keep coming until the writer finishes, so both blocked and partly done writes get
    // interrupted.
    while (!done) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::yield();
    }
  });
  // The main thread drains the pipe so the writer can progress; the interrupter stops only after
  // done is set.
  const std::string got = read_all(reader.get());
  interrupting.join();
  writing.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(result);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAll, ReportsTheFailedWritesErrno) {
  // Without ignoring SIGPIPE, writing to a pipe with no reader would kill the process instead of
  // failing with EPIPE.
  ignore_sigpipe();
  auto [r, w] = make_pipe();
  UniqueFd writer(w);
  ::close(r);
  const std::uint8_t bytes[] = {1, 2, 3};
  auto broken = write_all(writer.get(), std::span<const std::uint8_t>(bytes));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), EPIPE);

  auto [r2, w2] = make_pipe();
  UniqueFd read_end(r2), write_end(w2);
  // A pipe's read end cannot be written, so the write fails with EBADF.
  auto wrong_way = write_all(read_end.get(), std::string_view("x"));
  ASSERT_FALSE(wrong_way);
  EXPECT_EQ(wrong_way.error(), EBADF);
  EXPECT_TRUE(write_all(write_end.get(), std::string_view()));  // nothing to write is no write
}

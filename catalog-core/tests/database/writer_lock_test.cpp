/*
 * Exercises the writer lock, a side file beside a catalog database that is opened with
 * open_writer_lock and held through a WriterGuard from lock_writer, try_lock_writer or
 * lock_writer_until_cancelled. Each attempt answers one of three things: an error, an empty
 * optional when someone else holds the lock, or a guard. The checks cover exclusion between
 * threads, between two handles on one path, and between processes started with fork. They also
 * cover cancellation, moved guards and repeated release. Threads of one process wait on a mutex
 * while another process is kept out by the file lock, so a release must free both.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "support/db_test_support.h"
#include "morvane/catalog/database/writer_lock.h"

namespace morvane::catalog {
namespace {

using testing::TempFolderTest;
using WriterLockTest = TempFolderTest;
using namespace std::chrono_literals;

// Generous bound for outcomes that should come almost at once.
constexpr auto kPatience = 20s;

// A failed open becomes a non-fatal failure that carries the error text. Answering nullptr lets
// the caller's ASSERT on the pointer end the test.
std::shared_ptr<WriterLock> open_lock(const std::filesystem::path& path) {
  auto lock = open_writer_lock(path);
  EXPECT_TRUE(lock) << lock.error().to_string();
  return lock ? *lock : nullptr;
}

// Busy means the attempt succeeded but produced no guard. Held also needs the guard to report that
// it holds the lock, which a moved-from or released guard does not.
bool is_busy(const CatalogResult<std::optional<WriterGuard>>& r) { return r && !r->has_value(); }
bool is_held(const CatalogResult<std::optional<WriterGuard>>& r) { return r && r->has_value() && (*r)->holds(); }

// Runs `body` in a forked child and answers its exit status. The child only
// opens, locks and exits, so forking this test process is safe.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so atexit handlers and framework teardown copied from the
  // parent do not run a second time. The body's return value becomes the exit status.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 marks a child that did not exit normally, such as one killed by a signal, and differs from
  // every code the bodies here return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(WriterLockTest, SideFileIsCreatedWithItsFoldersAndClosedOnExec) {
  // Neither folder exists yet, so opening must create both.
  const auto db = dir() / "new" / "folder" / "catalog.sqlite";
  const auto side = writer_lock_path(db);
  // The suffix is appended to the whole file name, keeping ".sqlite" rather than replacing it.
  EXPECT_EQ(side.filename(), "catalog.sqlite.writer.lock");
  auto lock = open_lock(side);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(std::filesystem::exists(side));
  EXPECT_EQ(std::filesystem::file_size(side), 0u);
  // FD_CLOEXEC keeps the descriptor, and with it the file lock, out of programs this process
  // executes.
  EXPECT_TRUE(::fcntl(lock->native_handle(), F_GETFD) & FD_CLOEXEC);
  {
    auto guard = lock_writer(lock);
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(std::filesystem::file_size(side), 0u);  // nothing is ever written
}

TEST_F(WriterLockTest, OpenFailsWhereTheFolderCannotBeMade) {
  // A plain file stands where the lock's folder would go, so creating that folder fails and the
  // error kind is Io.
  ASSERT_TRUE(base::atomic_write_file(dir() / "plain", "x"));
  auto lock = open_writer_lock(dir() / "plain" / "catalog.sqlite.writer.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, CatalogErrorKind::Io);
}

TEST_F(WriterLockTest, SecondThreadWaitsForTheFirstGuard) {
  auto lock = open_lock(dir() / "w.lock");
  auto first = lock_writer(lock);
  ASSERT_TRUE(first);
  // Even the thread that holds the lock is answered busy, so the lock is not reentrant.
  EXPECT_TRUE(is_busy(try_lock_writer(lock)));

  std::atomic<bool> acquired{false};
  auto second = std::async(std::launch::async, [&] {
    auto guard = lock_writer(lock);
    acquired = guard.has_value();
    return guard.has_value();
  });
  // A wait that times out after 100ms is taken to mean the second thread is blocked. Once the lock
  // is released, kPatience bounds the handover.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(acquired);
  // release frees the lock while first is still in scope.
  first->release();
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(second.get());
}

TEST_F(WriterLockTest, AGuardIsReleasedByAnyThread) {
  // Taken on a thread that has ended before the guard is released here,
  // while a third thread waits: the waiter gets the lock.
  auto lock = open_lock(dir() / "w.lock");
  // Declared outside the thread so the guard outlives the thread that took it.
  std::optional<WriterGuard> guard;
  std::thread([&] {
    auto taken = lock_writer(lock);
    if (taken) guard.emplace(std::move(*taken));
  }).join();
  ASSERT_TRUE(guard && guard->holds());
  EXPECT_TRUE(is_busy(try_lock_writer(lock)));

  auto waiter = std::async(std::launch::async, [&] {
    auto taken = lock_writer(lock);
    return taken && taken->holds();
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  guard->release();
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  // The waiter's guard was destroyed when its lambda returned, so the lock is free again.
  EXPECT_TRUE(is_held(try_lock_writer(lock)));
}

TEST_F(WriterLockTest, TwoHandlesInOneProcessExcludeEachOther) {
  const auto path = dir() / "w.lock";
  auto a = open_lock(path);
  // A second handle on the same path: exclusion holds between handles, not only through one shared
  // handle object.
  auto b = open_lock(path);
  {
    auto held = lock_writer(a);
    ASSERT_TRUE(held);
    EXPECT_TRUE(is_busy(try_lock_writer(b)));
    std::atomic<bool> cancel{false};
    auto waiting = std::async(std::launch::async, [&] { return lock_writer_until_cancelled(b, cancel); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    held->release();
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    auto got = waiting.get();
    EXPECT_TRUE(is_held(got));
    // got still holds the lock, so now handle a is the one shut out.
    EXPECT_TRUE(is_busy(try_lock_writer(a)));
  }
  // Leaving the scope destroyed got, which released the lock.
  EXPECT_TRUE(is_held(try_lock_writer(a)));
}

TEST_F(WriterLockTest, SecondProcessIsExcluded) {
  const auto path = dir() / "catalog.sqlite.writer.lock";
  auto lock = open_lock(path);
  // Exit codes are 3 when the open failed, 2 when the attempt errored, 1 for busy and 0 for
  // acquired. The child opens its own handle after the fork.
  auto child_try = [&] {
    auto own = open_writer_lock(path);
    if (!own) return 3;
    auto attempt = try_lock_writer(*own);
    if (!attempt) return 2;
    return attempt->has_value() ? 0 : 1;
  };
  {
    auto held = lock_writer(lock);
    ASSERT_TRUE(held);
    EXPECT_EQ(in_child(child_try), 1) << "busy while this process writes";
  }
  EXPECT_EQ(in_child(child_try), 0) << "free once released";
}

TEST_F(WriterLockTest, LockHeldByAnotherProcessIsWaitedFor) {
  const auto path = dir() / "catalog.sqlite.writer.lock";
  // to_parent carries the child's one-byte signal that it holds the lock, and to_child carries the
  // parent's signal to let go.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto own = open_writer_lock(path);
    if (!own) ::_exit(3);
    auto guard = lock_writer(*own);
    if (!guard) ::_exit(2);
    char c = 'l';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(4);
    (void)::read(to_child[0], &c, 1);  // until told, or the parent is gone
    ::_exit(0);                       // the lock dies with the process
  }
  char c = 0;
  // Waits for the child's byte, so the busy checks below run only once the child really holds the
  // lock.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);

  auto lock = open_lock(path);
  EXPECT_TRUE(is_busy(try_lock_writer(lock)));
  std::atomic<bool> cancel{false};
  auto waiting = std::async(std::launch::async, [&] { return lock_writer_until_cancelled(lock, cancel); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // Cancelled while another process holds the lock, the waiter answers busy, not an error.
  cancel = true;
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(is_busy(waiting.get())) << "cancelled while the other process writes";

  auto blocking = std::async(std::launch::async, [&] { return lock_writer(lock); });
  EXPECT_EQ(blocking.wait_for(100ms), std::future_status::timeout);
  // The child reads this byte and exits. The kernel drops its file lock with the process, which
  // unblocks lock_writer.
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ASSERT_EQ(blocking.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(blocking.get());
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Closes this process's copies of all four pipe ends; the child had its own copies from fork.
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST_F(WriterLockTest, CancelledOnEntryTouchesNoLock) {
  auto lock = open_lock(dir() / "w.lock");
  std::atomic<bool> cancel{true};
  // The flag is already set, so the call answers busy without taking the lock, and the next
  // attempt still gets it.
  auto result = lock_writer_until_cancelled(lock, cancel);
  EXPECT_TRUE(is_busy(result));
  EXPECT_TRUE(is_held(try_lock_writer(lock)));
}

TEST_F(WriterLockTest, CancellingAWaitAnswersCancelled) {
  auto lock = open_lock(dir() / "w.lock");
  auto held = lock_writer(lock);  // held by this thread: the waiter polls the mutex
  ASSERT_TRUE(held);
  std::atomic<bool> cancel{false};
  auto waiting = std::async(std::launch::async, [&] { return lock_writer_until_cancelled(lock, cancel); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // The waiter sees the flag while polling and answers success with an empty optional rather than
  // an error.
  cancel = true;
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
}

TEST_F(WriterLockTest, ReleaseIsIdempotentAndGuardsMove) {
  auto lock = open_lock(dir() / "w.lock");
  auto guard = lock_writer(lock);
  ASSERT_TRUE(guard);
  // Moving the guard leaves the source not holding, so only one guard can release the lock.
  WriterGuard moved = std::move(*guard);
  EXPECT_FALSE(guard->holds());
  EXPECT_TRUE(moved.holds());
  EXPECT_TRUE(is_busy(try_lock_writer(lock)));
  // unlock_writer releases through the guard itself and leaves the guard object in place.
  unlock_writer(moved);
  unlock_writer(moved);  // a second release does nothing
  EXPECT_FALSE(moved.holds());
  auto again = try_lock_writer(lock);
  ASSERT_TRUE(is_held(again));
  // release_writer_guard also empties the optional, as the next check shows.
  release_writer_guard(*again);
  EXPECT_FALSE(again->has_value());
  release_writer_guard(*again);  // nothing held: nothing happens
  EXPECT_TRUE(is_held(try_lock_writer(lock)));
}

TEST_F(WriterLockTest, GuardOutlivesItsLastOtherOwner) {
  const auto path = dir() / "w.lock";
  auto guard = lock_writer(open_lock(path));  // the guard keeps the lock alive
  ASSERT_TRUE(guard);
  // A fresh handle on the same path still sees the lock held by the guard alone.
  auto other = open_lock(path);
  EXPECT_TRUE(is_busy(try_lock_writer(other)));
  guard->release();
  EXPECT_TRUE(is_held(try_lock_writer(other)));
}

TEST_F(WriterLockTest, ReleaseAfterTheHandleWentBadStillFreesTheMutex) {
  const auto path = dir() / "w.lock";
  // In a child, so closing the descriptor behind the lock's back cannot
  // disturb anything else in this process.
  const int status = in_child([&] {
    auto lock = open_writer_lock(path);
    if (!lock) return 3;
    auto guard = lock_writer(*lock);
    if (!guard) return 2;
    ::close((*lock)->native_handle());
    guard->release();  // the unlock fails and is ignored
    // The mutex is free: the next attempt reaches the file lock and reports
    // the bad descriptor instead of answering busy.
    auto next = try_lock_writer(*lock);
    // A result without an error means the closed descriptor was never reached: 5 for a guard, 1
    // for busy.
    if (next) return next->has_value() ? 5 : 1;
    // EBADF from the file lock shows the mutex was freed even though the file unlock failed.
    return next.error().kind == CatalogErrorKind::Io && next.error().code == EBADF ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace morvane::catalog

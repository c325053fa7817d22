// The single-writer lock: an in-process flag plus an open-file-description
// lock on the whole side file.
//
// Invariants: the flag is always taken before the file lock and released
// after it; every failure path leaves both free; the polling form never
// blocks on either half. Release never fails: unlock errors are dropped and
// the flag is released in every case, from whichever thread releases.
#include "morvane/catalog/database/writer_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "morvane/base/files/file_util.h"

namespace morvane::catalog {

// Lets the lock operations build guards without making the constructor public.
class WriterLockAccess {
 public:
  static WriterGuard make(std::shared_ptr<WriterLock> lock) { return WriterGuard(std::move(lock)); }

  static void take(WriterLock& lock) {
    std::unique_lock state(lock.state_mutex_);
    lock.freed_.wait(state, [&] { return !lock.held_; });
    lock.held_ = true;
  }

  static bool try_take(WriterLock& lock) {
    std::lock_guard state(lock.state_mutex_);
    if (lock.held_) return false;
    lock.held_ = true;
    return true;
  }

  static void give_back(WriterLock& lock) {
    {
      std::lock_guard state(lock.state_mutex_);
      lock.held_ = false;
    }
    lock.freed_.notify_one();
  }
};

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

CatalogError io_error(int err) { return CatalogError::io(err, base::errno_text(err)); }

struct flock whole_file(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end of any size the file could have
  fl.l_pid = 0;  // required for OFD locks
  return fl;
}

enum class FileLock { Granted, Busy, Failed };

FileLock try_file_lock(int fd, int& err) {
  struct flock fl = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return FileLock::Granted;
  err = errno;
  return err == EAGAIN || err == EACCES ? FileLock::Busy : FileLock::Failed;
}

// Unlocks the whole range; a second unlock follows only when the first
// worked. Errors are read and dropped: a lock the kernel still holds goes at
// the latest with the descriptor.
void unlock_file(int fd) {
  struct flock fl = whole_file(F_UNLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    fl = whole_file(F_UNLCK);
    (void)::fcntl(fd, F_OFD_SETLK, &fl);
  }
}

}  // namespace

WriterGuard::WriterGuard(WriterGuard&& other) noexcept : lock_(std::move(other.lock_)) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void WriterGuard::release() {
  if (!lock_) return;
  std::shared_ptr<WriterLock> lock = std::move(lock_);
  lock_.reset();
  unlock_file(lock->fd_.get());
  WriterLockAccess::give_back(*lock);
}

void unlock_writer(WriterGuard& guard) { guard.release(); }

std::filesystem::path writer_lock_path(const std::filesystem::path& database) {
  std::filesystem::path side = database;
  side += ".writer.lock";
  return side;
}

CatalogResult<std::shared_ptr<WriterLock>> open_writer_lock(const std::filesystem::path& side_file, mode_t mode) {
  if (side_file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(side_file.parent_path(), ec);
    if (ec) return std::unexpected(CatalogError::io(ec.value(), ec.message()));
  }
  int fd;
  do {
    fd = ::open(side_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_error(errno));
  return std::shared_ptr<WriterLock>(new WriterLock(base::UniqueFd(fd)));
}

CatalogResult<WriterGuard> lock_writer(const std::shared_ptr<WriterLock>& lock) {
  WriterLockAccess::take(*lock);
  struct flock fl = whole_file(F_WRLCK);
  while (::fcntl(lock->native_handle(), F_OFD_SETLKW, &fl) != 0) {
    const int err = errno;
    if (err == EINTR) {
      fl = whole_file(F_WRLCK);
      continue;
    }
    WriterLockAccess::give_back(*lock);
    return std::unexpected(io_error(err));
  }
  return WriterLockAccess::make(lock);
}

CatalogResult<std::optional<WriterGuard>> try_lock_writer(const std::shared_ptr<WriterLock>& lock) {
  if (!WriterLockAccess::try_take(*lock)) return std::optional<WriterGuard>();
  int err = 0;
  switch (try_file_lock(lock->native_handle(), err)) {
    case FileLock::Granted: return std::optional<WriterGuard>(WriterLockAccess::make(lock));
    case FileLock::Busy: WriterLockAccess::give_back(*lock); return std::optional<WriterGuard>();
    case FileLock::Failed: break;
  }
  WriterLockAccess::give_back(*lock);
  return std::unexpected(io_error(err));
}

CatalogResult<std::optional<WriterGuard>> lock_writer_until_cancelled(const std::shared_ptr<WriterLock>& lock,
                                                                      const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return std::optional<WriterGuard>();
  while (true) {
    auto attempt = try_lock_writer(lock);
    if (!attempt || *attempt) return attempt;
    std::this_thread::sleep_for(kPollInterval);
    if (cancel.load(std::memory_order_acquire)) return std::optional<WriterGuard>();
  }
}

}  // namespace morvane::catalog

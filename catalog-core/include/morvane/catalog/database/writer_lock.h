// One writer per database, across the threads of this process and across
// processes: an in-process flag plus an exclusive lock on the whole of a
// side file beside the database ("<database>.writer.lock"). The in-process
// half is a flag under a mutex rather than a held mutex, because a guard may
// be released by a thread other than the one that took it (a mutex must be
// unlocked by its owner).
//
// The file half is an open-file-description lock (F_OFD_SETLK/F_OFD_SETLKW),
// so two WriterLock objects on one file exclude each other inside a process
// just as two processes do, and the lock dies with the last descriptor of
// its open file description. The side file is opened close-on-exec, so no
// child program keeps a lock alive. Nothing is ever written to it.
//
// Order: the flag is taken before the file lock and released after it.
// Readers take no writer lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/database/catalog_error.h"

namespace morvane::catalog {

class WriterLock {
 public:
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  int native_handle() const { return fd_.get(); }

 private:
  friend class WriterGuard;
  friend class WriterLockAccess;
  friend CatalogResult<std::shared_ptr<WriterLock>> open_writer_lock(const std::filesystem::path& side_file,
                                                                     mode_t mode);
  explicit WriterLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;
  std::mutex state_mutex_;
  std::condition_variable freed_;
  bool held_ = false;  // the in-process half, under state_mutex_
};

// Holds both halves of one WriterLock; releasing it (by destruction,
// release() or unlock_writer, on any thread) gives up the file lock first
// and then the in-process half. It keeps its WriterLock alive.
class WriterGuard {
 public:
  WriterGuard(WriterGuard&& other) noexcept;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;
  ~WriterGuard() { release(); }

  bool holds() const { return lock_ != nullptr; }
  // Never fails and never blocks; a second call does nothing.
  void release();

 private:
  friend class WriterLockAccess;
  explicit WriterGuard(std::shared_ptr<WriterLock> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<WriterLock> lock_;
};

// "<database path>.writer.lock"
std::filesystem::path writer_lock_path(const std::filesystem::path& database);

// Opens (creating it, and its missing folders, when absent; never
// truncating) the side file; a file it creates gets `mode`. Anyone who can
// open the file can hold a lock on it and stall every writer, so a private
// database passes 0600. Failures are Io errors.
CatalogResult<std::shared_ptr<WriterLock>> open_writer_lock(const std::filesystem::path& side_file,
                                                            mode_t mode = 0644);

// Waits as long as it takes for both halves.
CatalogResult<WriterGuard> lock_writer(const std::shared_ptr<WriterLock>& lock);

// Never waits: a guard, or nullopt when another thread or process writes.
CatalogResult<std::optional<WriterGuard>> try_lock_writer(const std::shared_ptr<WriterLock>& lock);

// Polls every 25 ms without ever blocking on either half: a guard, or
// nullopt once `cancel` is set (at once when it is set on entry).
CatalogResult<std::optional<WriterGuard>> lock_writer_until_cancelled(const std::shared_ptr<WriterLock>& lock,
                                                                      const std::atomic<bool>& cancel);

// Releases a guard now: unlocks the file's whole range, then the in-process
// half.
void unlock_writer(WriterGuard& guard);

// For code that holds a guard only some of the time: releases it when held.
inline void release_writer_guard(std::optional<WriterGuard>& guard) {
  if (guard) unlock_writer(*guard);
  guard.reset();
}

}  // namespace morvane::catalog

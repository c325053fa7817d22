/*
 * Renames a file without overwriting an existing target, and swaps two paths atomically. renameat2
 * with RENAME_NOREPLACE is tried first. If it answers EINVAL, a non-folder is hard-linked to the
 * new name and the old name is then unlinked, because link also refuses an existing target.
 * g_renameat2 lets tests put their own function in place of the system call.
 */
#include "morvane/base/files/rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace morvane::base {
namespace {

// The hook is atomic, so a test can swap it while other threads are renaming.
std::atomic<Renameat2Fn> g_renameat2{nullptr};

int call_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (Renameat2Fn fn = g_renameat2.load()) return fn(from_dir, from, to_dir, to, flags);
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

}  // namespace

// Returns the previous hook so a test can put it back.
Renameat2Fn replace_renameat2_for_tests(Renameat2Fn fn) { return g_renameat2.exchange(fn); }

std::expected<void, int> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (call_renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  // Only EINVAL leads to the fallback. EEXIST, for example, is returned directly.
  if (errno != EINVAL) return std::unexpected(errno);
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW makes a symlink to a folder count as the link itself, which can be
  // hard-linked.
  if (::fstatat(from_dir, from, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return std::unexpected(EINVAL);
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return std::unexpected(errno);
  // If unlinking fails, the file stays reachable under both names and the errno is returned.
  if (::unlinkat(from_dir, from, 0) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (call_renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(errno);
  // link() refuses an existing target just as the flag would; a folder cannot
  // be linked, so the original EINVAL stands for it.
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return std::unexpected(errno);
  if (S_ISDIR(info.st_mode)) return std::unexpected(EINVAL);
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  if (::unlink(from.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Neither the test hook nor the fallback applies to the exchange.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace morvane::base

// Renames that never silently replace. A plain rename(2) over a name that
// may exist loses whatever was there, so moves that must not replace ask the
// kernel to refuse, and swaps of two whole folders exchange them in one step.
#pragma once

#include <expected>
#include <filesystem>

namespace morvane::base {

// Moves `from` to `to`, failing with EEXIST when `to` exists. Where the file
// system refuses the no-replace flag (EINVAL on NFS and some FUSE file
// systems) a file is moved by link() and unlink() instead, which refuses an
// existing name too; a folder cannot be, and fails with that EINVAL. The
// error is the errno of the step that failed.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The same between a directory descriptor and a leaf name on each side
// (O_PATH descriptors serve), for callers that hold the folders open so a
// swapped path cannot redirect the move.
std::expected<void, int> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Tests stand in for renameat2 to reach the link fallback; null restores the
// system call. Answers the previous stand-in.
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
Renameat2Fn replace_renameat2_for_tests(Renameat2Fn fn);

// Swaps the two names at once: each then names what the other named. Both
// must exist. EINVAL where the file system cannot exchange.
std::expected<void, int> rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace morvane::base

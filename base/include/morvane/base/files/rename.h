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

// Swaps the two names at once: each then names what the other named. Both
// must exist. EINVAL where the file system cannot exchange.
std::expected<void, int> rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace morvane::base

// Resolving a catalogued rel_path from the folder root's descriptor, and
// re-hashing the file it names.
//
// Every directory on the way is opened with O_PATH | O_DIRECTORY | O_NOFOLLOW
// relative to the one before, so the result is always the entry the
// catalogue's path names inside the root, never a place a link points to.
// The walk never catalogues through links, so refusing them costs nothing.
// A file that changes while it is hashed is caught by reading its status
// again afterwards, not by a lock.
#include "morvane/catalog/verification/file_verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "morvane/base/files/file_util.h"

namespace morvane::catalog {

namespace {

using base::IntegrityState;

constexpr std::string_view kOutside = "the path leads outside the folder";
constexpr std::string_view kNotRegular = "not a regular file";

FileCheckOutcome refusal(IntegrityState state, std::string message) {
  FileCheckOutcome out;
  out.state = state;
  out.message = std::move(message);
  return out;
}

// The state's standard message.
FileCheckOutcome refusal(IntegrityState state) { return refusal(state, std::string(integrity_state_message(state))); }

std::unexpected<FileCheckOutcome> refuse(IntegrityState state, std::string message) {
  return std::unexpected(refusal(state, std::move(message)));
}

std::unexpected<FileCheckOutcome> refuse(IntegrityState state) { return std::unexpected(refusal(state)); }

std::int64_t mtime_ms_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The components of a catalogue rel_path, or nullopt when it is not a plain
// relative path below the root.
std::optional<std::vector<std::string>> split_rel_path(std::string_view rel_path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel_path.find('/', start);
    const std::string_view part =
        rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// True when `inner` is `outer` or lies below it, component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A link at the end of the path is refused either way; which words depends
// on where it leads, as a link to a file inside the folder is only "not a
// regular file".
std::string_view leaf_link_refusal(const std::filesystem::path& root, const std::filesystem::path& link) {
  char* root_real = ::realpath(root.c_str(), nullptr);
  char* link_real = ::realpath(link.c_str(), nullptr);
  const bool inside = root_real != nullptr && link_real != nullptr &&
                      path_within(std::filesystem::path(link_real), std::filesystem::path(root_real));
  std::free(root_real);
  std::free(link_real);
  return inside ? kNotRegular : kOutside;
}

}  // namespace

std::int64_t ResolvedFile::mtime_ms() const { return mtime_ms_of(metadata_); }

CatalogResult<base::UniqueFd> ResolvedFile::open_for_reading() const {
  const auto fail = [this](int err, std::string_view what) {
    return std::unexpected(CatalogError::io(err, path_.string() + ": " + std::string(what)));
  };
  base::UniqueFd fd(::openat(directory_.get(), leaf_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    return fail(err, err == ELOOP ? std::string(kNotRegular) : base::errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return fail(err, base::errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) return fail(EINVAL, kNotRegular);
  if (st.st_dev != metadata_.st_dev || st.st_ino != metadata_.st_ino) {
    return fail(ESTALE, "another file took this name since it was resolved");
  }
  return fd;
}

std::expected<std::filesystem::path, std::string> join_inside_folder(const std::filesystem::path& root,
                                                                    std::string_view rel_path) {
  if (rel_path.empty()) return std::unexpected(std::string("empty path"));
  auto parts = split_rel_path(rel_path);
  if (!parts) return std::unexpected("not a path inside the folder: " + std::string(rel_path));
  std::filesystem::path path = root;
  for (const std::string& part : *parts) path /= part;
  return path;
}

std::expected<ResolvedFile, FileCheckOutcome> resolve_file_path(const std::filesystem::path& root,
                                                                std::string_view rel_path) {
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) {
    return refuse(IntegrityState::Offline);
  }
  if (auto joined = join_inside_folder(root, rel_path); !joined) {
    return refuse(IntegrityState::Unreadable, std::move(joined.error()));
  }
  auto parts = split_rel_path(rel_path);

  // The root itself may be reached through links: it is the folder as the
  // user configured it. Everything below it is not.
  base::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return refuse(IntegrityState::Offline);

  std::filesystem::path path = root;
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    path /= name;
    base::UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int err = errno;
      if (err == ENOENT) return refuse(IntegrityState::Missing);
      if (err == ENOTDIR || err == ELOOP) {
        // Either a link (refused: it may lead anywhere) or a file where a
        // directory should be (so the file cannot exist).
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return refuse(IntegrityState::Unreadable, std::string(kOutside));
        }
        return refuse(IntegrityState::Missing);
      }
      return refuse(IntegrityState::Unreadable, base::errno_text(err));
    }
    dir = std::move(next);
  }

  const std::string& leaf = parts->back();
  path /= leaf;
  struct stat st {};
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return refuse(IntegrityState::Missing);
    return refuse(IntegrityState::Unreadable, base::errno_text(err));
  }
  if (S_ISLNK(st.st_mode)) return refuse(IntegrityState::Unreadable, std::string(leaf_link_refusal(root, path)));
  // Directories, FIFOs, sockets and devices: nothing to verify, read or
  // delete as a file (a FIFO would block a reader).
  if (!S_ISREG(st.st_mode)) return refuse(IntegrityState::Unreadable, std::string(kNotRegular));
  return ResolvedFile(std::move(path), std::move(dir), leaf, st);
}

FileCheckOutcome verify_file_content(const std::filesystem::path& root, std::string_view rel_path,
                                     const ExpectedFile& expected, HashProgressFn between_blocks, void* context) {
  auto resolved = resolve_file_path(root, rel_path);
  if (!resolved) return std::move(resolved.error());

  const std::uint64_t size = resolved->size();
  const std::int64_t mtime_ms = resolved->mtime_ms();
  if (!expected.digest) return refusal(IntegrityState::Unhashed);

  FileCheckOutcome out;
  out.size = size;
  out.mtime_ms = mtime_ms;
  if (size != expected.size) {
    out.state = IntegrityState::Modified;
    out.message = std::string(integrity_state_message(out.state));
    return out;
  }

  auto file = resolved->open_for_reading();
  if (!file) return refusal(IntegrityState::Unreadable, file.error().to_string());
  auto hashed = hash_open_file_blake3(file->get(), resolved->path().string(), between_blocks, context);
  if (!hashed) return refusal(IntegrityState::Unreadable, hashed.error().to_string());

  // Looked up by name again: catches appends and rewrites in place as well
  // as another file renamed over this one during the read.
  struct stat after {};
  if (::fstatat(resolved->directory_fd(), resolved->leaf_name().c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) {
    return refusal(IntegrityState::Unreadable, base::errno_text(errno));
  }
  if (static_cast<std::uint64_t>(after.st_size) != size || mtime_ms_of(after) != mtime_ms ||
      after.st_ino != resolved->metadata().st_ino || after.st_dev != resolved->metadata().st_dev ||
      hashed->size != size) {
    return refusal(IntegrityState::Unreadable);
  }

  out.digest = hashed->digest;
  const Blob& want = *expected.digest;
  if (want.size() == hashed->digest.size() && std::equal(want.begin(), want.end(), hashed->digest.begin())) {
    out.state = IntegrityState::Verified;
  } else if (mtime_ms == expected.mtime_ms) {
    out.state = IntegrityState::Corrupted;
    out.message = std::string(integrity_state_message(out.state));
  } else {
    out.state = IntegrityState::Modified;
    out.message = std::string(integrity_state_message(out.state));
  }
  return out;
}

}  // namespace morvane::catalog

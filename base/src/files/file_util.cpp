/*
 * Provides POSIX file helpers that report failure as text built from the path and the errno
 * message, instead of throwing. atomic_write_file writes to a hidden temporary sibling, sets its
 * mode, flushes and closes it, then renames it over the target. It finally flushes the parent
 * folder so that the rename itself is on disk. TempDir owns a folder path and removes the whole
 * tree when it is destroyed or assigned over. A moved-from TempDir keeps an empty path and so
 * removes nothing.
 */
#include "morvane/base/files/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "morvane/base/files/unique_fd.h"

namespace morvane::base {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Reads in 64 KiB chunks and retries on EINTR until read returns 0. An empty file gives an empty
// string.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("Could not open {}: {}.", path.string(), errno_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Could not read {}: {}.", path.string(), errno_text(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status fsync_directory(const std::filesystem::path& dir) {
  // An empty dir, which is what parent_path gives for a bare file name, means the current
  // directory.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("Could not open folder {}: {}.", dir.string(), errno_text(errno)));
  if (::fsync(fd.get()) != 0) return std::unexpected(fmt::format("Could not flush folder {}: {}.", dir.string(), errno_text(errno)));
  return {};
}

Status atomic_write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  // For "/etc/app/conf.json" the template is "/etc/app/.conf.json.tmp-XXXXXX". The temporary file
  // sits in the same folder, so the later rename stays on one file system.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp rewrites the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("Could not create a temporary file beside {}: {}.", path.string(), errno_text(errno)));
  std::filesystem::path tmp(name.data());
  // Closes the descriptor and then removes the temporary file, so no partial file is left after
  // any failure past its creation.
  auto fail = [&](std::string msg) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(msg));
  };
  // fchmod is not subject to the umask, so the file ends up with exactly the mode requested.
  if (::fchmod(fd.get(), mode) != 0) return fail(fmt::format("Could not set the mode of {}: {}.", tmp.string(), errno_text(errno)));
  if (auto w = write_all(fd.get(), content); !w) return fail(fmt::format("Could not write {}: {}.", tmp.string(), errno_text(w.error())));
  if (::fsync(fd.get()) != 0) return fail(fmt::format("Could not flush {}: {}.", tmp.string(), errno_text(errno)));
  // close can report a deferred write error, so its result is checked before the file is put in
  // place.
  if (auto closed = fd.close(); !closed) return fail(fmt::format("Could not close {}: {}.", tmp.string(), errno_text(closed.error())));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("Could not replace {}: {}.", path.string(), errno_text(err)));
  }
  // A failed folder flush is still reported, even though the target has already been replaced.
  return fsync_directory(dir);
}

std::expected<TempDir, std::string> TempDir::create(std::string_view prefix, const std::filesystem::path& parent) {
  std::filesystem::path base = parent;
  if (base.empty()) {
    const char* t = std::getenv("TMPDIR");
    // An empty or relative TMPDIR falls back to "/tmp".
    base = (t && *t == '/') ? t : "/tmp";
  }
  std::string tmpl = (base / (std::string(prefix) + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkdtemp creates the folder with mode 0700 and fills in the six X's.
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected(fmt::format("Could not create a temporary folder in {}: {}.", base.string(), errno_text(errno)));
  }
  return TempDir(std::filesystem::path(name.data()));
}

// The source's path is cleared so that its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without the self-check, self-assignment would delete the folder and then keep its path.
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace morvane::base

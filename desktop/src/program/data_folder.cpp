// The data folder and its lock.
#include "morvane/desktop/program/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "morvane/base/files/data_dirs.h"

namespace morvane::desktop {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::filesystem::path desktop_data_folder(const std::optional<std::filesystem::path>& cli_data_dir,
                                          const base::EnvLookup& env) {
  std::filesystem::path folder = base::resolve_desktop_data_dir(cli_data_dir, env);
  // If absolute() fails, the error is ignored and the path stays relative before it is normalized.
  if (folder.is_relative()) {
    std::error_code ignored;
    folder = std::filesystem::absolute(folder, ignored);
  }
  return folder.lexically_normal();
}

std::expected<void, std::string> make_data_folder(const std::filesystem::path& folder) {
  // Each missing level is made 0700 here, not by the umask's choice.
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    // A level that already exists keeps its own mode. A file standing in the middle of the path
    // makes the next mkdir fail with ENOTDIR.
    if (::mkdir(built.c_str(), 0700) == 0) {
      ::chmod(built.c_str(), 0700);
      continue;
    }
    // For example, EACCES at a parent stops the loop there and names that level's path.
    if (errno != EEXIST) {
      return std::unexpected("cannot create the data folder " + built.string() + ": " + errno_text(errno));
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return std::unexpected("cannot read the data folder " + folder.string() + ": " + errno_text(errno));
  }
  // stat follows links, so a final level that is a symlink to a folder is accepted.
  if (!S_ISDIR(st.st_mode)) return std::unexpected("the data folder " + folder.string() + " is not a folder");
  return {};
}

std::expected<DataFolderLock, DataFolderLockError> DataFolderLock::acquire(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kDataFolderLockFile;
  // O_NOFOLLOW refuses a symlink at the lock's name. O_NONBLOCK keeps a FIFO from stalling the
  // open before fstat rejects it. A new file is made 0600.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    return std::unexpected(
        DataFolderLockError{false, "cannot open the data folder's lock " + path.string() + ": " + errno_text(errno)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(DataFolderLockError{false, "the data folder's lock " + path.string() + " is not a file"});
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // An open-file-description lock lasts while this descriptor stays open. A zero length covers the
  // whole file. A second holder fails with EAGAIN or EACCES.
  if (::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
    const int err = errno;
    // The true flag sets "already running" apart from every other lock failure.
    if (err == EAGAIN || err == EACCES) return std::unexpected(DataFolderLockError{true, std::string(kAlreadyRunningText)});
    return std::unexpected(
        DataFolderLockError{false, "cannot lock the data folder " + folder.string() + ": " + errno_text(err)});
  }
  // The lock lives in the returned object's descriptor and ends when that descriptor is closed.
  return DataFolderLock(std::move(fd));
}

}  // namespace morvane::desktop

/*
 * Creates the agent data directory with owner-only access, or also group read and traverse when a
 * service group is given. For a directory that already exists, it checks the permissions and
 * tightens them when it can. The returned check records whether the directory was created,
 * tightened or left open.
 */
#include "morvane/agent/state/data_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "morvane/base/files/unique_fd.h"

namespace morvane::agent {

AgentResult<DataDirectoryCheck> prepare_data_directory(const std::filesystem::path& dir,
                                                       const DataDirectoryAccess& access) {
  const mode_t wanted = access.service_group ? 0750 : 0700;
  DataDirectoryCheck check;
  if (dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(AgentError::io(ec.value()));
  }
  if (::mkdir(dir.c_str(), wanted) == 0) {
    check.created = true;
    // The umask may have taken bits the service's group needs.
    if (::chmod(dir.c_str(), wanted) != 0) return fail(AgentError::io(errno));
    if (access.service_group && ::chown(dir.c_str(), static_cast<uid_t>(-1), *access.service_group) != 0) {
      return fail(AgentError::io(errno));
    }
    return check;
  }
  if (errno != EEXIST) return fail(AgentError::io(errno));

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(AgentError::io(errno));
  if (!S_ISDIR(st.st_mode)) return fail(AgentError::io(ENOTDIR));
  const mode_t mode = st.st_mode & 07777;
  // Bits beyond the wanted mode are stripped only when this process's user owns the directory;
  // e.g. 0755 with 0700 wanted becomes 0700. Missing bits are never added, and a directory owned
  // by another account is only reported.
  if ((mode & 0777 & ~wanted) == 0) return check;
  if (st.st_uid == ::geteuid()) {
    if (::chmod(dir.c_str(), mode & ~(0777 & ~wanted)) != 0) return fail(AgentError::io(errno));
    check.tightened = true;
  } else {
    check.left_open_mode = mode;
    check.left_open_owner = st.st_uid;
  }
  return check;
}

AgentResult<void> create_private_file(const std::filesystem::path& file, mode_t mode) {
  // O_EXCL leaves an existing file and its mode untouched, and EEXIST counts as success.
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid() && errno != EEXIST) return fail(AgentError::io(errno));
  return {};
}

}  // namespace morvane::agent

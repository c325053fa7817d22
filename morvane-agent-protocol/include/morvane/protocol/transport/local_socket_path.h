// Unix-socket addresses for paths of any length.
//
// sockaddr_un holds at most 107 bytes of path. A longer path (a data folder
// deep in a home directory) is reached through the folder's descriptor: the
// socket's folder is opened with O_PATH and the address becomes
// "/proc/self/fd/<n>/<name>", which the kernel resolves through that
// descriptor. The descriptor must stay open until bind() or connect() has
// returned, so the address owns it. Server and clients use the same helper.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <expected>
#include <filesystem>
#include <string>

#include "morvane/base/files/unique_fd.h"

namespace morvane::protocol {

class LocalSocketAddress {
 public:
  // The address of `path`: the path itself when it fits, else its name
  // under its folder's descriptor. Fails when the folder cannot be opened or
  // even the short form does not fit (a name of about 90 bytes or more).
  static std::expected<LocalSocketAddress, std::string> of(const std::filesystem::path& path);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof(addr_); }
  // True when the address goes through the folder's descriptor.
  bool through_folder() const { return folder_.valid(); }

 private:
  sockaddr_un addr_{};
  base::UniqueFd folder_;
};

// A connected, non-blocking, close-on-exec stream socket to `path`; the
// error is the errno of the failing step (EINPROGRESS/EAGAIN count as
// connected: the peer is there but busy).
std::expected<base::UniqueFd, int> connect_local_socket(const std::filesystem::path& path);

}  // namespace morvane::protocol

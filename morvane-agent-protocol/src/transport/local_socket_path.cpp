/*
 * Builds the Unix-socket address for a path and connects to it. A path too long for sun_path is
 * reached through its folder: the folder is opened with O_PATH and held open in the address
 * object, and the socket is named as /proc/self/fd/<n>/<name>. Such an address therefore stays
 * usable only while that object lives. connect_local_socket reports failures as errno values,
 * which the acceptor's probe sorts into refused, gone or error.
 */
#include "morvane/protocol/transport/local_socket_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"

namespace morvane::protocol {

std::expected<LocalSocketAddress, std::string> LocalSocketAddress::of(const std::filesystem::path& path) {
  LocalSocketAddress out;
  out.addr_.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty()) return std::unexpected(std::string("the socket path is empty"));
  std::string target = text;
  if (text.size() >= sizeof(out.addr_.sun_path)) {
    const std::filesystem::path folder = path.parent_path();
    const std::string name = path.filename().native();
    if (folder.empty() || name.empty()) {
      return std::unexpected(fmt::format("the socket path {} names no file", text));
    }
    out.folder_ = base::UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder_.valid()) {
      return std::unexpected(
          fmt::format("could not open the socket's folder {}: {}", folder.string(), base::errno_text(errno)));
    }
    // With the folder on descriptor 7, "agent.sock" becomes "/proc/self/fd/7/agent.sock".
    target = fmt::format("/proc/self/fd/{}/{}", out.folder_.get(), name);
    if (target.size() >= sizeof(out.addr_.sun_path)) {
      return std::unexpected(fmt::format("the socket name {} is too long", name));
    }
  }
  std::memcpy(out.addr_.sun_path, target.data(), target.size());
  return out;
}

std::expected<base::UniqueFd, int> connect_local_socket(const std::filesystem::path& path) {
  auto addr = LocalSocketAddress::of(path);
  // Every address failure, an empty path included, comes back as ENAMETOOLONG.
  if (!addr) return std::unexpected(ENAMETOOLONG);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(errno);
  if (::connect(fd.get(), addr->get(), addr->size()) == 0) return fd;
  // On a nonblocking socket, a connection still in progress or a full backlog still shows that a
  // listener is there.
  if (errno == EINPROGRESS || errno == EAGAIN) return fd;
  return std::unexpected(errno);
}

}  // namespace morvane::protocol

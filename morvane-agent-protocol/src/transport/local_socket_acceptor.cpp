// Accepting Unix-socket connections for gRPC after a peer-credential check.
#include "morvane/protocol/transport/local_socket_acceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include "morvane/base/files/file_util.h"

namespace morvane::protocol {

namespace {

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(fmt::format("the socket path {} is too long", text));
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// True when something accepts connections on the socket file.
bool socket_is_live(const sockaddr_un& addr) {
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

LocalSocketAcceptor::PeerCheck allow_only_uid(uid_t uid) {
  return [uid](const PeerCredentials& peer) { return peer.uid == uid; };
}

std::expected<std::unique_ptr<LocalSocketAcceptor>, std::string> LocalSocketAcceptor::start(
    grpc::Server& server, const std::filesystem::path& socket_path, mode_t mode, PeerCheck check) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());

  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(fmt::format("{} exists and is not a socket", socket_path.string()));
    }
    if (socket_is_live(*addr)) {
      return std::unexpected(fmt::format("another program already serves {}", socket_path.string()));
    }
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(fmt::format("could not remove the stale socket {}: {}", socket_path.string(),
                                         base::errno_text(errno)));
    }
  }

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(fmt::format("could not make a socket: {}", base::errno_text(errno)));
  auto fail = [&](std::string what) -> std::unexpected<std::string> {
    const int err = errno;
    fd.reset();
    return std::unexpected(fmt::format("{} {}: {}", what, socket_path.string(), base::errno_text(err)));
  };
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) return fail("could not bind");
  // Nobody can connect before listen(), so the mode is in place in time.
  if (::chmod(socket_path.c_str(), mode) != 0) {
    auto error = fail("could not set the mode of");
    ::unlink(socket_path.c_str());
    return error;
  }
  if (::listen(fd.get(), 64) != 0) {
    auto error = fail("could not listen on");
    ::unlink(socket_path.c_str());
    return error;
  }
  base::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd.valid()) {
    auto error = fail("could not make a stop signal for");
    ::unlink(socket_path.c_str());
    return error;
  }
  return std::unique_ptr<LocalSocketAcceptor>(
      new LocalSocketAcceptor(server, socket_path, std::move(fd), std::move(stop_fd), std::move(check)));
}

LocalSocketAcceptor::LocalSocketAcceptor(grpc::Server& server, std::filesystem::path path, base::UniqueFd listen_fd,
                                         base::UniqueFd stop_fd, PeerCheck check)
    : server_(server),
      path_(std::move(path)),
      listen_fd_(std::move(listen_fd)),
      stop_fd_(std::move(stop_fd)),
      check_(std::move(check)) {
  thread_ = std::thread([this] { accept_loop(); });
}

LocalSocketAcceptor::~LocalSocketAcceptor() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_fd_.get(), &one, sizeof(one));
  thread_.join();
  listen_fd_.reset();
  stop_fd_.reset();
  ::unlink(path_.c_str());
}

void LocalSocketAcceptor::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    base::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn.valid()) continue;  // the peer went away, or a transient shortage
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool known = ::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred);
    if (!known || !check_(PeerCredentials{cred.pid, cred.uid, cred.gid})) {
      refused_.fetch_add(1);
      continue;
    }
    // gRPC owns the connection from here on.
    grpc::AddInsecureChannelFromFd(&server_, conn.release());
  }
}

}  // namespace morvane::protocol

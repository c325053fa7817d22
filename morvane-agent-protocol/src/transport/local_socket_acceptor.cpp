// Accepting Unix-socket connections for gRPC after a peer-credential check.
//
// The accept loop never spins and never ends on its own: when accepting or
// waiting fails (descriptors run out, memory is short, anything else), it
// reports the first failure of the run, pauses and tries again, until the
// acceptor is destroyed.
#include "morvane/protocol/transport/local_socket_acceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include "morvane/base/files/file_util.h"
#include "morvane/protocol/transport/local_socket_path.h"

namespace morvane::protocol {

namespace {

constexpr auto kPause = std::chrono::milliseconds(100);

// Whether something accepts connections on the socket file, asked without
// ever waiting: a listener too busy to take one more connection is live.
// Only a refusal (or the file gone) means nobody listens; anything else,
// such as a socket this user may not connect to, is an error.
enum class Listener { Live, Refused, Gone };

std::expected<Listener, int> probe_listener(const std::filesystem::path& path) {
  auto fd = connect_local_socket(path);
  if (fd) return Listener::Live;
  switch (fd.error()) {
    case ECONNREFUSED:
      return Listener::Refused;
    case ENOENT:
      return Listener::Gone;
    default:
      return std::unexpected(fd.error());
  }
}

void report_on_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

LocalSocketAcceptor::PeerCheck allow_only_uid(uid_t uid) {
  return [uid](const PeerCredentials& peer) { return peer.uid == uid; };
}

LocalSocketAcceptor::PeerCheck allow_uid_or_group(uid_t uid, gid_t gid) {
  return [uid, gid](const PeerCredentials& peer) {
    if (peer.uid == uid || peer.gid == gid) return true;
    for (const gid_t g : peer.groups) {
      if (g == gid) return true;
    }
    return false;
  };
}

namespace {

// The peer's supplementary groups as the kernel recorded them at connect();
// empty when they cannot be read (the check then sees only the primary
// group).
std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return {};
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

}  // namespace

std::expected<base::UniqueFd, std::string> listen_on_local_socket(const std::filesystem::path& socket_path,
                                                                  mode_t mode) {
  auto addr = LocalSocketAddress::of(socket_path);
  if (!addr) return std::unexpected(addr.error());

  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(fmt::format("{} exists and is not a socket", socket_path.string()));
    }
    const auto listener = probe_listener(socket_path);
    if (!listener) {
      return std::unexpected(fmt::format("could not tell whether another program serves {}: {}", socket_path.string(),
                                         base::errno_text(listener.error())));
    }
    if (*listener == Listener::Live) {
      return std::unexpected(fmt::format("another program already serves {}", socket_path.string()));
    }
    // Only a refused connection proves the file stale; one that vanished
    // meanwhile needs no removal.
    if (*listener == Listener::Refused && ::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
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
  // bind() creates the file with the socket's own mode less the umask, so
  // the file is never more open than asked, even for a moment.
  if (::fchmod(fd.get(), mode) != 0) return fail("could not set the mode of");
  if (::bind(fd.get(), addr->get(), addr->size()) != 0) return fail("could not bind");
  // The umask may have taken bits the mode asks for (a group's access): put
  // them back on the file itself, refusing to follow a link put in its
  // place. Nobody can connect before listen(), so the mode is in time.
  if (::fchmodat(AT_FDCWD, socket_path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    auto error = fail("could not set the mode of");
    ::unlink(socket_path.c_str());
    return error;
  }
  if (::listen(fd.get(), 64) != 0) {
    auto error = fail("could not listen on");
    ::unlink(socket_path.c_str());
    return error;
  }
  return fd;
}

std::expected<std::unique_ptr<LocalSocketAcceptor>, std::string> LocalSocketAcceptor::start(
    grpc::Server& server, const std::filesystem::path& socket_path, mode_t mode, PeerCheck check, Report report) {
  auto fd = listen_on_local_socket(socket_path, mode);
  if (!fd) return std::unexpected(fd.error());
  base::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd.valid()) {
    const int err = errno;
    fd->reset();
    ::unlink(socket_path.c_str());
    return std::unexpected(
        fmt::format("could not make a stop signal for {}: {}", socket_path.string(), base::errno_text(err)));
  }
  if (!report) report = report_on_stderr;
  return std::unique_ptr<LocalSocketAcceptor>(new LocalSocketAcceptor(
      server, socket_path, std::move(*fd), std::move(stop_fd), std::move(check), std::move(report)));
}

LocalSocketAcceptor::LocalSocketAcceptor(grpc::Server& server, std::filesystem::path path, base::UniqueFd listen_fd,
                                         base::UniqueFd stop_fd, PeerCheck check, Report report)
    : server_(server),
      path_(std::move(path)),
      listen_fd_(std::move(listen_fd)),
      stop_fd_(std::move(stop_fd)),
      check_(std::move(check)),
      report_(std::move(report)) {
  thread_ = std::thread([this] { accept_loop(); });
}

void LocalSocketAcceptor::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_fd_.get(), &one, sizeof(one));
  thread_.join();
  listen_fd_.reset();
}

LocalSocketAcceptor::~LocalSocketAcceptor() {
  stop();
  stop_fd_.reset();
  ::unlink(path_.c_str());
}

bool LocalSocketAcceptor::pause_after_failure(std::string_view what, int err, bool& troubled) {
  failures_.fetch_add(1);
  if (!troubled) {
    report_(fmt::format("{} on {} failed: {}; trying again every {} ms", what, path_.string(), base::errno_text(err),
                        kPause.count()));
    troubled = true;
  }
  pollfd stop{stop_fd_.get(), POLLIN, 0};
  // Waiting on the stop signal alone can fail too (it needs a descriptor
  // slot's worth of limit); then a plain sleep does.
  if (::poll(&stop, 1, static_cast<int>(kPause.count())) < 0) std::this_thread::sleep_for(kPause);
  return stopping_.load();
}

void LocalSocketAcceptor::accept_loop() {
  bool troubled = false;  // inside a run of failures: only its first is reported
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (pause_after_failure("waiting for connections", errno, troubled)) return;
      continue;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0 && pause_after_failure("waiting for connections", EIO, troubled)) return;
      continue;
    }
    base::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn.valid()) {
      const int err = errno;
      // A peer that went away before it was accepted costs nothing.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Descriptors or memory ran out, or something worse: trying again at
      // once would spin on the same pending connection.
      if (pause_after_failure("accepting a connection", err, troubled)) return;
      continue;
    }
    if (troubled) {
      report_(fmt::format("accepting connections on {} works again", path_.string()));
      troubled = false;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool known = ::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred);
    if (!known || !check_(PeerCredentials{cred.pid, cred.uid, cred.gid, peer_groups(conn.get())})) {
      refused_.fetch_add(1);
      continue;
    }
    // gRPC owns the connection from here on.
    grpc::AddInsecureChannelFromFd(&server_, conn.release());
  }
}

}  // namespace morvane::protocol

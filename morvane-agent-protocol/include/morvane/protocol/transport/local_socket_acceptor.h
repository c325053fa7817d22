// Serves a gRPC server on a Unix domain socket, with every peer checked.
//
// The acceptor owns the listening socket and accepts connections itself
// (non-blocking, close-on-exec), reads the peer's credentials with
// SO_PEERCRED, and hands only approved connections to gRPC. A refused peer's
// connection is closed before gRPC ever reads from it. The descriptors must
// be non-blocking: gRPC's event engine would otherwise hang every call.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "morvane/base/files/unique_fd.h"

namespace grpc {
class Server;
}

namespace morvane::protocol {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class LocalSocketAcceptor {
 public:
  using PeerCheck = std::function<bool(const PeerCredentials&)>;

  // Binds `socket_path` with `mode` (0600, or 0660 for a service's group),
  // then accepts on a thread of its own until destroyed. A stale socket file
  // that nobody listens on is replaced; a live one, or a file of any other
  // kind, is left alone and the start fails. `server` was built without
  // listening ports and must outlive the acceptor.
  static std::expected<std::unique_ptr<LocalSocketAcceptor>, std::string> start(
      grpc::Server& server, const std::filesystem::path& socket_path, mode_t mode, PeerCheck check);

  // Stops accepting and removes the socket file. Connections already handed
  // to gRPC stay with the server.
  ~LocalSocketAcceptor();

  LocalSocketAcceptor(const LocalSocketAcceptor&) = delete;
  LocalSocketAcceptor& operator=(const LocalSocketAcceptor&) = delete;

  // Connections refused by the check so far.
  std::uint64_t refused() const { return refused_.load(); }

 private:
  LocalSocketAcceptor(grpc::Server& server, std::filesystem::path path, base::UniqueFd listen_fd,
                      base::UniqueFd stop_fd, PeerCheck check);
  void accept_loop();

  grpc::Server& server_;
  std::filesystem::path path_;
  base::UniqueFd listen_fd_;
  base::UniqueFd stop_fd_;
  PeerCheck check_;
  std::atomic<std::uint64_t> refused_{0};
  std::thread thread_;
};

// Only the given user may connect.
LocalSocketAcceptor::PeerCheck allow_only_uid(uid_t uid);

}  // namespace morvane::protocol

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
#include <string_view>
#include <thread>
#include <vector>

#include "morvane/base/files/unique_fd.h"

namespace grpc {
class Server;
}

namespace morvane::protocol {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups (SO_PEERGROUPS)
};

class LocalSocketAcceptor {
 public:
  using PeerCheck = std::function<bool(const PeerCredentials&)>;
  // Told, as one sentence, when accepting runs into trouble and when it
  // works again.
  using Report = std::function<void(const std::string&)>;

  // Listens as listen_on_local_socket does, then accepts on a thread of its
  // own until destroyed. When accepting or waiting fails (descriptors run
  // out, or anything else), it reports the first failure of the run, pauses
  // 100 ms and tries again: it neither spins nor stops serving. `report`
  // defaults to standard error. `server` was built without listening ports
  // and must outlive the acceptor.
  static std::expected<std::unique_ptr<LocalSocketAcceptor>, std::string> start(
      grpc::Server& server, const std::filesystem::path& socket_path, mode_t mode, PeerCheck check,
      Report report = {});

  // Stops accepting and closes the listening socket; the file stays until
  // destruction. Idempotent.
  void stop();

  // Stops accepting and removes the socket file. Connections already handed
  // to gRPC stay with the server.
  ~LocalSocketAcceptor();

  LocalSocketAcceptor(const LocalSocketAcceptor&) = delete;
  LocalSocketAcceptor& operator=(const LocalSocketAcceptor&) = delete;

  // Connections refused by the check so far.
  std::uint64_t refused() const { return refused_.load(); }
  // Failed accepts and waits so far; each was followed by a pause.
  std::uint64_t accept_failures() const { return failures_.load(); }

 private:
  LocalSocketAcceptor(grpc::Server& server, std::filesystem::path path, base::UniqueFd listen_fd,
                      base::UniqueFd stop_fd, PeerCheck check, Report report);
  void accept_loop();
  // Counts and (first in a run) reports a failure, then pauses; true when
  // the acceptor is being stopped.
  bool pause_after_failure(std::string_view what, int err, bool& troubled);

  grpc::Server& server_;
  std::filesystem::path path_;
  base::UniqueFd listen_fd_;
  base::UniqueFd stop_fd_;
  PeerCheck check_;
  Report report_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::thread thread_;
};

// Binds `socket_path` (of any length: see LocalSocketAddress) with `mode` (0600, or 0660 for a service's group) and
// listens on it. An existing socket file is replaced only when a
// connection to it is refused (nobody listens); a listener too busy to
// accept counts as live, and the check never waits. A live socket, one this
// user may not connect to, or a file of any other kind is left alone and the
// start fails. The file has exactly `mode`, whatever the umask.
std::expected<base::UniqueFd, std::string> listen_on_local_socket(const std::filesystem::path& socket_path,
                                                                  mode_t mode);

// Only the given user may connect.
LocalSocketAcceptor::PeerCheck allow_only_uid(uid_t uid);
// The given user, or anyone whose primary or supplementary groups hold
// `gid` (a machine-wide agent's service group).
LocalSocketAcceptor::PeerCheck allow_uid_or_group(uid_t uid, gid_t gid);

}  // namespace morvane::protocol

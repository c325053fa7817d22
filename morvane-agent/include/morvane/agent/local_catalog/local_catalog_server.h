// The agent's server of morvane.agent.v1.LocalCatalog on controller.sock,
// for the desktop on the same computer.
//
// A grpc::Server of its own with no listening port: the LocalSocketAcceptor
// accepts each connection, checks its peer and hands it over. Every
// operation answers on all three methods:
// - Call: exactly one LocalRequest in, one LocalReply out. An answer that
//   would not fit one message (4,194,304 bytes) is refused with
//   RESOURCE_EXHAUSTED and a sentence naming its size, never cut.
// - Run: one LocalRequest in; RunChunked: a header, parameter chunks of 1
//   to 1,048,576 bytes, the end marker (true), then the end of the stream.
//   Both answer LocalEvent items: progress, then the result whole (up to
//   1 MiB) or in chunks of at most 1 MiB followed by result_end true; the
//   stream always ends with a result or a status.
// A framing fault is INVALID_ARGUMENT with a sentence, and no operation
// starts. An unknown operation is INVALID_ARGUMENT "unknown operation:
// <name>"; only an unknown method path is UNIMPLEMENTED (the desktop then
// resends RunChunked work on Run). Requests have no size limit on this
// socket.
//
// Operations run on the executor's blocking pool. The reactor's cancel (a
// dropped call, the caller going away, a stop) sets the call's cancel flag:
// reads are interrupted, writers stop between batches and answer nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "morvane/agent/local_catalog/local_operation.h"
#include "morvane/protocol/transport/local_socket_acceptor.h"

namespace morvane::base {
class Executor;
}

namespace morvane::agent {

// Largest message either way on the answer side, and the largest piece of
// a streamed answer or of the request's parameters.
inline constexpr std::size_t kLocalMaxMessageBytes = 4'194'304;
inline constexpr std::size_t kLocalChunkBytes = 1'048'576;

struct LocalCatalogOptions {
  std::filesystem::path socket_path;  // <data folder>/controller.sock
  mode_t mode = 0600;
  // The socket file's group, for a machine-wide agent's 0660 socket.
  std::optional<gid_t> group;
  protocol::LocalSocketAcceptor::PeerCheck check;
  protocol::LocalSocketAcceptor::Report report;  // acceptor trouble; stderr when empty
};

class LocalCatalogServer {
 public:
  // Binds the socket (replacing only a stale one) and starts serving.
  static std::expected<std::unique_ptr<LocalCatalogServer>, std::string> start(LocalServiceContext context,
                                                                               base::Executor& executor,
                                                                               LocalCatalogOptions options);
  // stop() with no grace.
  ~LocalCatalogServer();
  LocalCatalogServer(const LocalCatalogServer&) = delete;
  LocalCatalogServer& operator=(const LocalCatalogServer&) = delete;

  // Stops accepting, cancels every call in flight, waits up to `grace` for
  // their operations to return, shuts the server down and removes the
  // socket file. Idempotent.
  void stop(std::chrono::milliseconds grace);

  // Connections the peer check refused.
  std::uint64_t refused() const;

  struct Impl;

 private:
  explicit LocalCatalogServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The socket's options for this agent: 0600 and only this user, or, for
// the machine-wide agent, 0660 with the data folder's group, whose members
// the peer check then admits.
LocalCatalogOptions local_catalog_options(const std::filesystem::path& data_dir, bool machine_wide);

}  // namespace morvane::agent

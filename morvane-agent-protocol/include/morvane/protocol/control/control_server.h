// The agent's AgentControl listener: gRPC over TLS on one address, every
// method routed through a generic byte-buffer service to the bodies of one
// AgentControlService, the bodies run on the executor's blocking pool.
//
// Transport settings: client certificates are asked for and, when given,
// must chain to the agent's CA (the only root), but are never required (an
// enrolling console has none). No SO_REUSEPORT. Requests may be at most
// 4194304 bytes and answers may encode to at most 4194304 bytes. gzip and
// deflate are refused, answers are never compressed.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include "morvane/protocol/control/agent_control_service.h"

namespace morvane::base {
class Executor;
}

namespace morvane::protocol {

inline constexpr int kMaxRequestMessageBytes = 4194304;
inline constexpr std::size_t kMaxAnswerMessageBytes = 4194304;

// The PEM material of the listener.
struct ServerTlsMaterial {
  std::string ca_certificate_pem;  // the agent's CA: the only root for client certificates
  std::string server_certificate_pem;
  std::string server_private_key_pem;
};

// TLS server credentials that ask for a client certificate and verify a
// presented one against the CA, without requiring one.
std::shared_ptr<grpc::ServerCredentials> agent_server_credentials(const ServerTlsMaterial& tls);

class ControlServer {
 public:
  // Binds `address` ("127.0.0.1:0", "[::]:7443", ...) and starts serving.
  // Fails with a sentence when the address cannot be bound. The executor
  // must outlive the server.
  static std::expected<std::unique_ptr<ControlServer>, std::string> start(
      const std::string& address, const ServerTlsMaterial& tls, std::shared_ptr<AgentControlService> service,
      base::Executor& executor);

  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();  // shuts down when not done yet

  // The port bound (the chosen one when the address asked for port 0).
  int port() const { return port_; }

  // Stops accepting calls, gives calls in flight `grace` to finish, then
  // cancels the rest (their bodies see the cancel flag; a body still
  // running later has its answer dropped) and waits for gRPC to let go of
  // every call. Idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace morvane::protocol

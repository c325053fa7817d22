// Calls to the agent's TLS listener the way consoles make them: the pinned
// server certificate and, when given, a console's client certificate.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_fixture.h"
#include "morvane/base/executor/executor.h"
#include "morvane/protocol/control/control_server.h"
#include "morvane/protocol/transport/fingerprint.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/generic_call.h"
#include "morvane/protocol/transport/pinned_certificate.h"

namespace morvane::agent::testing {

// Builds a channel to the loopback listener that trusts only the server whose certificate matches
// `pinned`; a null `identity` gives an anonymous channel that presents no client certificate,
// which is how an enrolling console connects.
inline std::shared_ptr<grpc::Channel> console_channel(int port, const protocol::Fingerprint& pinned,
                                                      const ConsoleIdentity* identity) {
  std::optional<protocol::ClientIdentity> client;
  // The ClientIdentity lives in this frame's optional, so the pointer handed to
  // agent_channel_credentials below points at storage that exists for the whole call; without an
  // identity that pointer is nullptr.
  if (identity != nullptr) client = protocol::ClientIdentity{identity->certificate_pem, identity->private_key_pem};
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   protocol::agent_channel_credentials(pinned, client ? &*client : nullptr),
                                   protocol::agent_channel_arguments());
}

// One unary call to the control method `method`, made through a generic stub; the reply is parsed
// as `Answer`, and any failed call comes back as the grpc::Status error.
template <class Answer>
std::expected<Answer, grpc::Status> call_control(const std::shared_ptr<grpc::Channel>& to, std::string_view method,
                                                 const google::protobuf::Message& request) {
  grpc::GenericStub stub(to);
  grpc::ClientContext context;
  // A fixed 30-second deadline, so a listener that never answers fails the test instead of hanging
  // it.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return protocol::unary_call<Answer>(stub, context, protocol::agent_control_path(method), request);
}

inline std::expected<protocol::pb::PairCode, grpc::Status> request_pair_code(const std::shared_ptr<grpc::Channel>& to,
                                                                             const std::string& console_id) {
  protocol::pb::PairCodeRequest request;
  request.set_console_id(console_id);
  request.set_protocol(protocol::kProtocolVersion);
  return call_control<protocol::pb::PairCode>(to, "CreatePairCode", request);
}

// The agent's TLS listener on a free loopback port, with its own executor,
// serving `control` under the agent's certificate.
class ControlListener {
 public:
  // stop() runs here as well as wherever a test calls it, for example in TearDown, so it can run
  // twice on the same object.
  ~ControlListener() { stop(); }

  // Port 0 lets the OS choose a free loopback port. The executor is created first because
  // ControlServer::start takes it by reference. The error text comes either from starting the
  // server or from parsing the certificate; in the second case the server is already running until
  // stop().
  std::expected<void, std::string> start(const TlsMaterial& tls,
                                         std::shared_ptr<protocol::AgentControlService> control) {
    executor_ = std::make_unique<base::Executor>();
    auto started = protocol::ControlServer::start(
        "127.0.0.1:0", {tls.ca_certificate_pem, tls.server_certificate_pem, tls.server_key_pem}, std::move(control),
        *executor_);
    if (!started) return std::unexpected(started.error());
    server_ = std::move(*started);
    // The fingerprint of the server certificate is what every channel from channel() pins.
    auto pinned = protocol::certificate_fingerprint_from_pem(tls.server_certificate_pem);
    if (!pinned) return std::unexpected(pinned.error());
    pinned_ = *pinned;
    return {};
  }
  // The server first, so no body is still running when the executor stops.
  void stop() {
    // Waits up to one second for calls in flight.
    if (server_) server_->shutdown(std::chrono::seconds(1));
    if (executor_) executor_->shutdown();
  }

  // This dereferences server_, so it may be called only after a successful start().
  int port() const { return server_->port(); }
  const protocol::Fingerprint& pinned() const { return pinned_; }
  base::Executor& executor() { return *executor_; }
  std::shared_ptr<grpc::Channel> channel(const ConsoleIdentity* identity) const {
    return console_channel(port(), pinned_, identity);
  }

 private:
  std::unique_ptr<base::Executor> executor_;
  std::unique_ptr<protocol::ControlServer> server_;
  protocol::Fingerprint pinned_{};
};

}  // namespace morvane::agent::testing

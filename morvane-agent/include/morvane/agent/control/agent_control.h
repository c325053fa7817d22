// The agent's AgentControl bodies: each passes the request gate first and
// then does its own work; methods whose bodies are not here yet keep the
// service's Unimplemented answer.
#pragma once

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/control/agent_control_service.h"

namespace morvane::agent {

// The gate's view of a call as the server hands it over.
GateCall gate_call(const protocol::CallContext& call);

class AgentControl : public protocol::AgentControlService {
 public:
  explicit AgentControl(ControlService service) : service_(std::move(service)) {}

  const ControlService& service() const { return service_; }

  protocol::BodyResult<protocol::pb::PairCode> create_pair_code(const protocol::CallContext& call,
                                                                const protocol::pb::PairCodeRequest& request) override;
  protocol::BodyResult<protocol::pb::RenewCertificateResponse> renew_certificate(
      const protocol::CallContext& call, const protocol::pb::RenewCertificateRequest& request) override;

 private:
  ControlService service_;
};

}  // namespace morvane::agent

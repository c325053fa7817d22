// Notices from paired peer agents, and the background work that pairing and
// notices hand to mesh sync: pairing back with an agent that enrolled as a
// console, and checking where a notifying peer can be reached now.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/protocol/control/agent_control_service.h"

namespace morvane::agent {

// An enrolling agent's request that this agent enrols with it in turn.
struct PairBackTask {
  std::string agent_id;  // the enrolment's console id, as received
  std::vector<std::string> endpoints;
  std::string fingerprint;
  std::string pair_code;  // a secret: never logged
};

// A notice that named the addresses its sender listens on.
struct PeerAddressCheck {
  std::string agent_id;  // the notice's console id
  std::vector<std::string> endpoints;
  std::optional<std::string> observed_ip;  // where the notice came from, no port
};

// The background tasks of mesh sync that control bodies start. Each call
// only starts its task and returns at once; outcomes show in the event log.
class PeerTasks {
 public:
  virtual ~PeerTasks() = default;
  virtual void pair_back(const AgentStore& store, PairBackTask task) = 0;
  virtual void check_peer_addresses(const AgentStore& store, PeerAddressCheck check) = 0;
};

// Starts nothing: the agent serves consoles before it syncs with peers, and
// a request for either task is then simply not acted on.
std::shared_ptr<PeerTasks> idle_peer_tasks();

// The IP address of a gRPC peer text ("ipv4:127.0.0.1:50432",
// "ipv6:[::1]:50432", its URI-escaped form "ipv6:%5B::1%5D:50432"), without
// the port; none for other transports or text that is no address.
std::optional<std::string> peer_ip_address(std::string_view peer);

// After the gate: event peer_notified {console_id, reason}; with endpoints,
// starts the address check (with `observed_ip`); raises the mesh wake-up;
// answers with the agent's clock in x-morvane-time. A refusal of the gate
// is the whole answer: nothing is logged, started or woken.
protocol::BodyResult<protocol::pb::NotifyResponse> notify_body(const ControlService& service, const GateCall& call,
                                                              std::optional<std::string> observed_ip,
                                                              PeerTasks& tasks,
                                                              const protocol::pb::NotifyRequest& request);

}  // namespace morvane::agent

/*
 * Handles a peer's notify call: it logs the notice, queues an address check when endpoints are
 * sent, and wakes the mesh loop. It then replies with the agent's wall clock in a header.
 * peer_ip_address turns a transport peer string into canonical IP text for that check, and
 * IdlePeerTasks accepts tasks and does nothing with them.
 */
#include "morvane/agent/control/peer_notices.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "morvane/base/time/clock.h"
#include "morvane/protocol/transport/clock_check.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Both tasks are accepted and ignored.
class IdlePeerTasks final : public PeerTasks {
 public:
  void pair_back(const AgentStore&, PairBackTask) override {}
  void check_peer_addresses(const AgentStore&, PeerAddressCheck) override {}
};

// The text form inet_ntop gives, or none when `text` is no address.
std::optional<std::string> canonical_ip(int family, const std::string& text) {
  // The buffer is sized for an IPv6 address, large enough for either family; round-tripping yields
  // one canonical text, e.g. "0:0::1" becomes "::1".
  unsigned char raw[sizeof(in6_addr)];
  if (inet_pton(family, text.c_str(), raw) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(family, raw, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::shared_ptr<PeerTasks> idle_peer_tasks() { return std::make_shared<IdlePeerTasks>(); }

std::optional<std::string> peer_ip_address(std::string_view peer) {
  if (peer.starts_with("ipv4:")) {
    peer.remove_prefix(5);
    const std::size_t colon = peer.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return canonical_ip(AF_INET, std::string(peer.substr(0, colon)));
  }
  if (peer.starts_with("ipv6:")) {
    peer.remove_prefix(5);
    std::string_view close;
    if (peer.starts_with("[")) {
      peer.remove_prefix(1);
      close = "]:";
    } else if (peer.starts_with("%5B") || peer.starts_with("%5b")) {
      peer.remove_prefix(3);
      close = peer.find("%5D:") != std::string_view::npos ? "%5D:" : "%5d:";
    } else {
      return std::nullopt;
    }
    const std::size_t end = peer.rfind(close);
    if (end == std::string_view::npos) return std::nullopt;
    std::string host(peer.substr(0, end));
    // A zone ("fe80::1%25eth0" escaped) names the link, not the address.
    if (const std::size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    return canonical_ip(AF_INET6, host);
  }
  // Any other prefix gives none.
  return std::nullopt;
}

protocol::BodyResult<pb::NotifyResponse> notify_body(const ControlService& service, const GateCall& call,
                                                    std::optional<std::string> observed_ip, PeerTasks& tasks,
                                                    const pb::NotifyRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> protocol::BodyResult<pb::NotifyResponse> {
    const AgentStore& store = service.store;
    log_event(store.events(), "info", "peer_notified",
              {{"console_id", request.console_id()}, {"reason", request.reason()}});
    // Endpoints are copied into the check together with the observed address, which is moved in,
    // so only this task gets it.
    if (!request.endpoints().empty()) {
      tasks.check_peer_addresses(store, PeerAddressCheck{.agent_id = request.console_id(),
                                                         .endpoints = {request.endpoints().begin(),
                                                                       request.endpoints().end()},
                                                         .observed_ip = std::move(observed_ip)});
    }
    // The mesh wakeup is raised on every notice, whether or not endpoints were sent.
    store.shared->mesh_wakeup.raise();
    protocol::AnswerMetadata metadata;
    metadata.emplace_back(std::string(protocol::kClockHeader),
                          protocol::clock_header_value(base::unix_ms_of(*store.shared->clocks.wall)));
    return protocol::Reply<pb::NotifyResponse>(pb::NotifyResponse(), std::move(metadata));
  });
}

}  // namespace morvane::agent

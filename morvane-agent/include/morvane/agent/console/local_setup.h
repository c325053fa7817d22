// Preparing this agent for the desktop on the same computer: where it can be
// reached over loopback, the server certificate's fingerprint and a fresh
// pair code, in one answer.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {

inline constexpr std::uint64_t kLocalSetupPairCodeSeconds = 900;

// The address a client on this computer connects to for a listener on
// `listen` ("host:port", IPv6 in brackets): the loopback address itself when
// one is stored (127.0.0.2:7443, [::1]:7443), 127.0.0.1 for 0.0.0.0, and for
// [::] 127.0.0.1 when the wildcard socket also takes IPv4, else [::1].
// Refuses a text that is no IP socket address, and any other address (a LAN
// address, an IPv4-mapped one), which loopback cannot reach.
AgentResult<std::string> loopback_endpoint(std::string_view listen, bool ipv6_wildcard_takes_ipv4);

// Whether a [::] listener left at the system's default also accepts IPv4
// (net.ipv6.bindv6only is 0). Unknown counts as no, whose answer [::1] a
// dual-stack listener accepts too.
bool ipv6_wildcard_takes_ipv4();

// The lower-case hex SHA-256 of the agent's server certificate; the first
// call makes the agent's TLS material when it has none yet.
AgentResult<std::string> server_fingerprint(const AgentStore& store);

// {agentId, endpoint, fingerprint, name, pairCode}; the pair code is valid
// for kLocalSetupPairCodeSeconds. An agent that is not set up fails before a
// code is made.
AgentResult<nlohmann::json> prepare_local_setup(const AgentStore& store);

}  // namespace morvane::agent

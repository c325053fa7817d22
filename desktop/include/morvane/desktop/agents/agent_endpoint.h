// An agent's stored endpoint is an https URI ("https://host:port", as
// pairing records it); gRPC dials a target ("host:port"). This is the one
// reader of that URI, for connecting and for pairing's endpoint check.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::desktop {

inline constexpr std::string_view kInvalidUri = "invalid URI";
inline constexpr std::uint16_t kDefaultHttpsPort = 443;

struct AgentEndpoint {
  std::string host;  // a name, an IPv4 address or an IPv6 address (no brackets)
  std::uint16_t port = kDefaultHttpsPort;

  // What gRPC dials: "host:port", an IPv6 address in brackets.
  std::string target() const;
};

// Scheme "https" (any case), then an authority of a host and an optional
// port (1..65535; none means 443), then nothing or "/". An IPv6 host is in
// brackets. Anything else fails with "invalid URI".
std::expected<AgentEndpoint, std::string> parse_agent_endpoint(std::string_view uri);

}  // namespace morvane::desktop

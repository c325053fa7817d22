// Waiting for a freshly prepared agent: its endpoint is tried with plain TCP
// connections until one is accepted, the connection closed at once without
// a byte sent. The endpoint must be an IP socket address; a host name is
// refused before anything is tried, so no name lookup ever happens.
//
// The probe blocks its thread for up to the give-up limit (about 30 s):
// call it where blocking is allowed.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop {

inline constexpr std::string_view kProbeInvalidEndpointPrefix = "the agent reported an invalid endpoint ";
inline constexpr std::string_view kProbeNotStartedPrefix = "the agent did not start; see its log in ";

struct ProbeLimits {
  std::chrono::milliseconds attempt{500};   // longest wait of one connection attempt
  std::chrono::milliseconds pause{250};     // between two attempts
  std::chrono::milliseconds give_up{30'000};  // the first failure after this long ends the probe
};

// An IPv4 address, ":" and a port, or an IPv6 address in brackets, ":" and
// a port (decimal, 0..65535); nothing else, no white space.
struct EndpointAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};
std::optional<EndpointAddress> parse_endpoint_address(std::string_view endpoint);

// Success once a TCP connection to `endpoint` is accepted. An endpoint that
// is no IP socket address: "the agent reported an invalid endpoint " and the
// endpoint as given. No connection once the limit has passed: "the agent did
// not start; see its log in " and the `logs` folder of `agent_data_dir`.
// A failed attempt's own error is dropped.
std::expected<void, std::string> probe_agent_endpoint(std::string_view endpoint,
                                                      const std::filesystem::path& agent_data_dir,
                                                      const ProbeLimits& limits = {});

}  // namespace morvane::desktop

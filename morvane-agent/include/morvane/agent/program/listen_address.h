// The address the agent's AgentControl listener serves on: the default
// stored when the identity is first made, the stored text read back as a
// socket address, and the loopback fallback for an address this computer
// cannot open, so the agent still starts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::agent {

inline constexpr std::uint16_t kDefaultListenPort = 7443;

// An IPv4 or IPv6 address with its port (and, for IPv6, flow information
// and scope id).
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  static SocketAddress ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Exactly "a.b.c.d:port" (four decimal numbers up to 255, no leading
// zeros) or "[ipv6]:port" with an optional numeric "%scope"; no host names,
// no missing port. The error is the parser's own sentence.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

// "1.2.3.4:7443" or "[::1]:7443" (with "%scope" when it has one).
std::string format_socket_address(const SocketAddress& address);

// IPv4 with first byte 127, or exactly ::1.
bool is_loopback(const SocketAddress& address);

// 7443 when a listener on 0.0.0.0:7443 can be opened; else the port the
// system gives for 0.0.0.0:0; else 7443. The probe is closed before
// returning, so the port is not reserved. `preferred` is for tests.
std::uint16_t pick_listen_port(std::uint16_t preferred = kDefaultListenPort);

// The configured address when it is loopback (never test-bound) or when a
// listener on exactly it can be opened (then closed again); otherwise
// 127.0.0.1 with the configured port, IPv4 even for an IPv6 address.
SocketAddress choose_bind_address(const SocketAddress& configured);

// The listen text stored when the identity is first made: the given value;
// else "0.0.0.0:7443" for the machine-wide agent (no probe); else
// "0.0.0.0:" and pick_listen_port(preferred).
std::string default_listen_text(const std::optional<std::string>& listen, bool machine_wide,
                                std::uint16_t preferred = kDefaultListenPort);

}  // namespace morvane::agent

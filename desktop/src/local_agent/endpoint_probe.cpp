/*
 * Checks that an agent endpoint, written as "host:port" with a numeric IPv4 or bracketed IPv6
 * address, accepts TCP connections. parse_endpoint_address builds a socket address with no name
 * lookup. probe_agent_endpoint then repeats try_connect, with each attempt bounded by
 * limits.attempt and limits.pause between attempts, until one connects or limits.give_up has
 * passed. On failure the error text names the agent's logs folder.
 */
#include "morvane/desktop/local_agent/endpoint_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "morvane/base/files/unique_fd.h"

namespace morvane::desktop {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// One connection attempt, waiting at most `limit` for the handshake.
bool try_connect(const EndpointAddress& to, std::chrono::milliseconds limit) {
  // The socket is non-blocking, so connect returns EINPROGRESS instead of waiting for the system
  // timeout. The descriptor is closed on every return by UniqueFd.
  base::UniqueFd fd(::socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready = 0;
  do {
    // An interrupted poll restarts with the full limit, so signals can lengthen one attempt. A
    // result of 0 means the limit ran out.
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  // Writability only shows that the handshake ended; SO_ERROR tells whether it succeeded or
  // failed, for example when the connection was refused.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

std::optional<EndpointAddress> parse_endpoint_address(std::string_view endpoint) {
  // rfind keeps the colons of a bracketed IPv6 address inside the host, so "[::1]:8080" gives host
  // "[::1]" and port 8080. An unbracketed "::1:80" falls through to the IPv4 branch and fails
  // there.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(endpoint.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  EndpointAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string literal(host.substr(1, host.size() - 2));
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, literal.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.address, &in6, sizeof in6);
    out.length = sizeof in6;
    return out;
  }
  const std::string literal(host);
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(*port);
  // Host names such as "localhost" are not looked up, so they fail here.
  if (::inet_pton(AF_INET, literal.c_str(), &in4.sin_addr) != 1) return std::nullopt;
  std::memcpy(&out.address, &in4, sizeof in4);
  out.length = sizeof in4;
  return out;
}

std::expected<void, std::string> probe_agent_endpoint(std::string_view endpoint,
                                                      const std::filesystem::path& agent_data_dir,
                                                      const ProbeLimits& limits) {
  const auto address = parse_endpoint_address(endpoint);
  if (!address) return std::unexpected(std::string(kProbeInvalidEndpointPrefix) + std::string(endpoint));
  // A steady clock keeps wall-clock changes from shortening or extending the wait.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (try_connect(*address, limits.attempt)) return {};
    // The limit itself still retries; only a failure past it ends the wait.
    if (std::chrono::steady_clock::now() - start > limits.give_up) {
      return std::unexpected(std::string(kProbeNotStartedPrefix) + (agent_data_dir / "logs").string());
    }
    std::this_thread::sleep_for(limits.pause);
  }
}

}  // namespace morvane::desktop

/*
 * Parses socket addresses written as "a.b.c.d:port" or "[ipv6%scope]:port" into SocketAddress,
 * formats them back to text, and decides where the agent listens. The parsers accept only strict
 * decimal and textual IPv6 forms and refuse anything else. probe_listener opens, binds and listens
 * on an address, then closes it on return, so it tells whether the address can be opened and which
 * port it got. pick_listen_port, choose_bind_address and default_listen_text build on that probe:
 * an explicit listen text wins, a machine-wide agent keeps the fixed default port, and otherwise a
 * free port is probed.
 */
#include "morvane/agent/program/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace morvane::agent {

namespace {

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

// Empty text is refused here, so no caller ever reads "" as zero.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal digits only, at most `max`.
std::optional<std::uint32_t> read_decimal(std::string_view text, std::uint32_t max) {
  if (!all_digits(text)) return std::nullopt;
  // The value is 64-bit and checked after every digit, so a long run of digits stops before it can
  // overflow: with max 255, "2560" fails at its fourth digit. Leading zeros pass here, so port
  // "0080" reads as 80; read_ipv4 refuses them itself.
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::array<std::uint8_t, 4>> read_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The first three parts end at the next dot and the fourth takes all that is left, so
    // "1.2.3.4.5" fails because its last part "4.5" is not all digits.
    const std::size_t dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    // "01" is refused: a leading zero reads as octal elsewhere.
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    const auto value = read_decimal(part, 255);
    if (!value) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*value);
    // Skipping dot + 1 drops the separating dot as well as the part.
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

// Owns one descriptor and closes it when destroyed; a negative value from a failed socket() is
// held but never closed. Copying is deleted so the descriptor is closed only once.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A listener on exactly `address` as the server will open it: address reuse
// for sockets in TIME_WAIT, never port sharing. The port it holds, or none.
std::optional<std::uint16_t> probe_listener(const SocketAddress& address) {
  Socket socket(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::nullopt;
  const int one = 1;
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    in6->sin6_flowinfo = htonl(address.flowinfo);
    in6->sin6_scope_id = address.scope_id;
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  // Port 0 lets the kernel choose a free port; getsockname below reports which one was taken.
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return std::nullopt;
  if (::listen(socket.fd(), 1) != 0) return std::nullopt;
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return std::nullopt;
  // The two address structures keep the port in different places, so the family that was bound
  // decides which one is read.
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

// v6, scope_id and flowinfo keep the values a default-constructed SocketAddress has.
SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddress out;
  std::memcpy(out.bytes.data(), address.data(), 4);
  out.port = port;
  return out;
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const auto fail = [] { return std::unexpected(std::string(kSyntaxError)); };
  SocketAddress out;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // The closing bracket must be followed by ':'; "[::1]:" gets past this check and then fails
    // because the empty port text is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail();
    std::string_view host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    // Only a decimal scope id is read, so an interface name after '%' fails.
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      const auto scope = read_decimal(host.substr(percent + 1), UINT32_MAX);
      if (!scope) return fail();
      out.scope_id = *scope;
      host = host.substr(0, percent);
    }
    // inet_pton takes only the textual forms of an IPv6 address, the
    // embedded IPv4 tail included; a host name never parses.
    if (host.empty() || host.size() > 45 || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return fail();
    // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
    const std::string host_text(host);
    in6_addr address{};
    if (::inet_pton(AF_INET6, host_text.c_str(), &address) != 1) return fail();
    std::memcpy(out.bytes.data(), &address, 16);
    out.v6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    const auto address = read_ipv4(text.substr(0, colon));
    if (!address) return fail();
    std::memcpy(out.bytes.data(), address->data(), 4);
    port_text = text.substr(colon + 1);
  }
  // Port 0 is accepted; 65536 and above are refused.
  const auto port = read_decimal(port_text, 65535);
  if (!port) return fail();
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

// The IPv6 form is bracketed and carries the scope only when it is nonzero; flowinfo is never
// printed. inet_ntop writes the compressed form, so "[0:0::1]:1" formats as "[::1]:1".
std::string format_socket_address(const SocketAddress& address) {
  if (!address.v6) {
    return std::to_string(address.bytes[0]) + "." + std::to_string(address.bytes[1]) + "." +
           std::to_string(address.bytes[2]) + "." + std::to_string(address.bytes[3]) + ":" +
           std::to_string(address.port);
  }
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr raw{};
  std::memcpy(&raw, address.bytes.data(), 16);
  (void)::inet_ntop(AF_INET6, &raw, text, sizeof text);
  std::string out = "[";
  out += text;
  if (address.scope_id != 0) out += "%" + std::to_string(address.scope_id);
  out += "]:" + std::to_string(address.port);
  return out;
}

bool is_loopback(const SocketAddress& address) {
  if (!address.v6) return address.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback6;
}

// The preferred port is tried on all IPv4 interfaces, then a kernel-chosen one; kDefaultListenPort
// is returned without a probe if both fail. A preferred value of 0 already asks the kernel on the
// first try.
std::uint16_t pick_listen_port(std::uint16_t preferred) {
  if (auto port = probe_listener(SocketAddress::ipv4({0, 0, 0, 0}, preferred))) return *port;
  if (auto port = probe_listener(SocketAddress::ipv4({0, 0, 0, 0}, 0))) return *port;
  return kDefaultListenPort;
}

SocketAddress choose_bind_address(const SocketAddress& configured) {
  if (is_loopback(configured)) return configured;
  if (probe_listener(configured)) return configured;
  return SocketAddress::ipv4({127, 0, 0, 1}, configured.port);
}

std::string default_listen_text(const std::optional<std::string>& listen, bool machine_wide, std::uint16_t preferred) {
  if (listen) return *listen;
  if (machine_wide) return "0.0.0.0:" + std::to_string(kDefaultListenPort);
  return "0.0.0.0:" + std::to_string(pick_listen_port(preferred));
}

}  // namespace morvane::agent

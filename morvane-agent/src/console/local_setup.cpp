// Local set-up answer and the loopback endpoint rule.
#include "morvane/agent/console/local_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "morvane/agent/certificates/tls_material.h"
#include "morvane/agent/consoles/consoles.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/text/utf8.h"

namespace morvane::agent {

namespace {

// Only the address field that matches v6 is filled in.
struct SocketAddress {
  bool v6 = false;
  in_addr v4_address{};
  in6_addr v6_address{};
  std::uint16_t port = 0;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars rejects signs and blanks, and the length cap and the 65535 check refuse anything
  // larger than a port. Port 0 is accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port", numeric only.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // Host names are refused because inet_pton takes only numeric forms. An unbracketed IPv6 address
  // splits at its last colon and then fails the IPv4 parse, and "[::1]" with no port fails the
  // search for "]:".
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // The host is copied into a string so that inet_pton receives a terminated C string.
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.v6 = true;
    if (inet_pton(AF_INET6, host.c_str(), &out.v6_address) != 1) return std::nullopt;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), &out.v4_address) != 1) return std::nullopt;
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

std::string v4_text(const in_addr& address) {
  std::array<char, INET_ADDRSTRLEN> buffer{};
  inet_ntop(AF_INET, &address, buffer.data(), buffer.size());
  return buffer.data();
}

// The computer's host name, the server certificate's name.
std::string host_name_or_localhost() {
  std::array<char, 256> buffer{};
  // One byte is held back so the buffer stays terminated even if the name is cut short; an error
  // or an empty name gives localhost.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') return "localhost";
  return base::utf8_lossy(buffer.data());
}

}  // namespace

AgentResult<std::string> loopback_endpoint(std::string_view listen, bool ipv6_wildcard_takes_ipv4) {
  const auto address = parse_socket_address(listen);
  if (!address) {
    return fail(AgentError::other("invalid socket address syntax").wrap(fmt::format("invalid listen address {}", listen)));
  }
  const std::string port = std::to_string(address->port);
  if (!address->v6) {
    // Converted to host order so the top byte is the first octet; every 127.x.y.z address counts
    // as loopback.
    const std::uint32_t host_order = ntohl(address->v4_address.s_addr);
    if (host_order == 0) return "127.0.0.1:" + port;
    if ((host_order >> 24) == 127) return v4_text(address->v4_address) + ":" + port;
  } else {
    if (IN6_IS_ADDR_LOOPBACK(&address->v6_address)) return "[::1]:" + port;
    if (IN6_IS_ADDR_UNSPECIFIED(&address->v6_address)) {
      return (ipv6_wildcard_takes_ipv4 ? "127.0.0.1:" : "[::1]:") + port;
    }
  }
  return fail(AgentError::other(
      fmt::format("the local agent listens on {}, which this computer cannot reach over loopback", listen)));
}

bool ipv6_wildcard_takes_ipv4() {
  // On Linux this file reads 0 when IPv6 sockets bound to :: also accept IPv4; an unreadable file
  // counts as false, which gives [::1].
  auto text = base::read_file("/proc/sys/net/ipv6/bindv6only");
  return text && text->starts_with('0');
}

AgentResult<std::string> server_fingerprint(const AgentStore& store) {
  auto config = load_agent_config(store);
  if (!config) return std::unexpected(config.error());
  // Loads the TLS material from the data directory or creates it there, naming the server
  // certificate after this computer.
  auto material = load_or_create_tls_material(store.data_dir, config->id, host_name_or_localhost());
  if (!material) return std::unexpected(material.error());
  return server_certificate_fingerprint((*material)->server_certificate_pem);
}

// The pair code is created last, so a failure in any earlier step leaves no unused code behind.
// The answer holds agentId, name, endpoint, fingerprint and pairCode.
AgentResult<nlohmann::json> prepare_local_setup(const AgentStore& store) {
  auto config = load_agent_config(store);
  if (!config) return std::unexpected(config.error());
  auto endpoint = loopback_endpoint(config->listen, ipv6_wildcard_takes_ipv4());
  if (!endpoint) return std::unexpected(endpoint.error());
  auto fingerprint = server_fingerprint(store);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto code = create_pair_code(store, kLocalSetupPairCodeSeconds);
  if (!code) return std::unexpected(code.error());
  nlohmann::json answer = nlohmann::json::object();
  answer["agentId"] = config->id;
  answer["name"] = config->name;
  answer["endpoint"] = *endpoint;
  answer["fingerprint"] = *fingerprint;
  answer["pairCode"] = *code;
  return answer;
}

}  // namespace morvane::agent

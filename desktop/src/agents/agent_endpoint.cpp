#include "morvane/desktop/agents/agent_endpoint.h"

#include <arpa/inet.h>

#include <charconv>

#include "morvane/base/text/utf8.h"

namespace morvane::desktop {
namespace {

std::unexpected<std::string> invalid() { return std::unexpected(std::string(kInvalidUri)); }

// Characters of a registered name (letters, digits, unreserved marks and
// percent escapes); no user information, spaces or delimiters.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string AgentEndpoint::target() const {
  const std::string port_text = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port_text;
  return host + ":" + port_text;
}

std::expected<AgentEndpoint, std::string> parse_agent_endpoint(std::string_view uri) {
  constexpr std::string_view kScheme = "https://";
  if (uri.size() < kScheme.size() || base::ascii_lower(uri.substr(0, kScheme.size())) != kScheme) return invalid();
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return invalid();

  AgentEndpoint endpoint;
  std::string_view port_text;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid();
    endpoint.host = std::string(rest.substr(1, close - 1));
    in6_addr address{};
    if (::inet_pton(AF_INET6, endpoint.host.c_str(), &address) != 1) return invalid();
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      port_text = rest.substr(1);
      if (port_text.empty()) return invalid();
    }
  } else {
    const auto colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return invalid();
    for (char c : host) {
      if (!is_name_char(c)) return invalid();
    }
    endpoint.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return invalid();
    }
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return invalid();
    }
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  return endpoint;
}

}  // namespace morvane::desktop

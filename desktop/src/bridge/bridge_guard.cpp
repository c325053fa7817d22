// The bridge's request guard.
#include "morvane/desktop/bridge/bridge_guard.h"

#include <array>

#include "morvane/base/crypto/uuid.h"
#include "morvane/base/text/hex.h"

namespace morvane::desktop {

namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

BridgeRefusal unauthorised() { return {401, "This address needs the token of the running Morvane."}; }

}  // namespace

std::string BridgeSecret::cookie_name() const { return "morvane-" + std::to_string(port); }
std::string BridgeSecret::host() const { return "127.0.0.1:" + std::to_string(port); }
std::string BridgeSecret::origin() const { return "http://" + host(); }
std::string BridgeSecret::address() const { return origin() + "/?token=" + token; }

BridgeSecret new_bridge_secret(std::uint16_t port) {
  std::array<std::uint8_t, 32> raw{};
  base::secure_random_bytes(raw.data(), raw.size());
  return BridgeSecret{.token = base::to_hex(raw), .port = port};
}

bool same_secret(std::string_view presented, std::string_view expected) {
  // The length of the expected token is no secret (64 hex digits); the
  // bytes are folded together before deciding.
  if (presented.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return difference == 0;
}

std::optional<std::string_view> cookie_value(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const std::size_t end = cookies.find(';');
    const std::string_view pair = trim_spaces(cookies.substr(0, end));
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      if (trim_spaces(pair.substr(0, eq)) == name) return trim_spaces(pair.substr(eq + 1));
    }
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      return piece.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

GuardVerdict check_bridge_request(const BridgeSecret& secret, const BridgeRequest& request) {
  // Host first: a rebinding name or "localhost" means a page that is not
  // ours is talking to this port, whatever it carries.
  if (!request.host || *request.host != secret.host()) {
    return {std::nullopt, BridgeRefusal{403, "This address answers only as " + secret.host() + "."}};
  }

  std::optional<BridgeAccess> access;
  if (request.token_header) {
    // A token presented in the header must be the right one; a cookie
    // does not make up for a wrong header.
    if (!same_secret(*request.token_header, secret.token)) return {std::nullopt, unauthorised()};
    access = BridgeAccess::Header;
  } else if (request.method == "GET" && request.path == "/" && query_value(request.query, "token")) {
    if (!same_secret(*query_value(request.query, "token"), secret.token)) return {std::nullopt, unauthorised()};
    access = BridgeAccess::Exchange;
  } else if (request.cookie) {
    const auto value = cookie_value(*request.cookie, secret.cookie_name());
    if (!value || !same_secret(*value, secret.token)) return {std::nullopt, unauthorised()};
    access = BridgeAccess::Cookie;
  } else {
    return {std::nullopt, unauthorised()};
  }

  if (request.origin) {
    if (*request.origin != secret.origin()) {
      return {std::nullopt, BridgeRefusal{403, "Requests from other origins are refused."}};
    }
  } else if (access == BridgeAccess::Cookie && request.method != "GET" && request.method != "HEAD") {
    // A browser attaches the cookie to requests that other sites' pages
    // make; our own page always sends its Origin with a POST.
    return {std::nullopt, BridgeRefusal{403, "A request that changes something must carry its Origin."}};
  }
  return {access, std::nullopt};
}

}  // namespace morvane::desktop

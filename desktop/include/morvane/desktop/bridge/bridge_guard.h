// The check that every request to the loopback bridge passes before any
// route: the per-run token (header or cookie), the Host and the Origin.
// Anything else on this machine can reach 127.0.0.1, including web pages
// in a browser (through DNS rebinding or cross-origin requests), so
// nothing is answered without the token and an exact Host and Origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop {

struct BridgeSecret {
  std::string token;  // 64 hex digits, new every run
  std::uint16_t port = 0;

  // "morvane-<port>": the port keeps two runs' cookies apart.
  std::string cookie_name() const;
  // "127.0.0.1:<port>".
  std::string host() const;
  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // "http://127.0.0.1:<port>/?token=<token>".
  std::string address() const;
};

// 32 random bytes in hex.
BridgeSecret new_bridge_secret(std::uint16_t port);

// The facts of a request that the guard reads.
struct BridgeRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", raw
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> token_header;  // X-Morvane-Token
  std::optional<std::string> cookie;        // all Cookie headers, joined with "; "
};

struct BridgeRefusal {
  int status = 403;
  std::string text;
};

enum class BridgeAccess {
  Header,    // the token came in X-Morvane-Token
  Cookie,    // the token came in the cookie
  Exchange,  // GET /?token=<token>: answer with the cookie and a redirect to /
};

// What the guard decided: the way the request proved itself, or a refusal
// (401 without the right token, 403 for a wrong Host or Origin).
struct GuardVerdict {
  std::optional<BridgeAccess> access;
  std::optional<BridgeRefusal> refusal;
};

GuardVerdict check_bridge_request(const BridgeSecret& secret, const BridgeRequest& request);

// Compares in time that does not depend on where the texts first differ.
bool same_secret(std::string_view presented, std::string_view expected);

// The value of the cookie `name` in a Cookie header's text.
std::optional<std::string_view> cookie_value(std::string_view cookies, std::string_view name);

// The value of `name` in a query string, taken verbatim (the token is hex,
// so no decoding is needed or done).
std::optional<std::string_view> query_value(std::string_view query, std::string_view name);

}  // namespace morvane::desktop

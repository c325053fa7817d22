// The console's request guard and dispatch.
#include "morvane/agent/console/console_guard.h"

#include <cstdint>
#include <exception>
#include <string>

#include "morvane/base/crypto/uuid.h"
#include "morvane/base/text/hex.h"

namespace morvane::agent {

namespace {

// Visible ASCII and tab: anything else makes a header unusable here.
bool is_plain_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Folds every byte pair's difference before deciding, so the time taken
// does not tell where a wrong token first differs.
bool same_token(std::string_view presented, std::string_view expected) {
  // Sizes are compared first; after that, difference is zero only if every byte pair matched.
  if (presented.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

// The first "&"-separated piece of the query that starts with "t=", taken
// verbatim.
std::optional<std::string_view> query_token(std::string_view query) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The value is not percent-decoded. Example: "a=1&t=abc&t=x" gives "abc".
    if (piece.size() >= 2 && piece.starts_with("t=")) return piece.substr(2);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

WebSession new_session_token(std::uint16_t port) {
  // The 24 bytes come from the secure random source and are hex-encoded into the session token.
  std::uint8_t raw[24];
  base::secure_random_bytes(raw, sizeof raw);
  return WebSession{.token = base::to_hex(raw), .port = port};
}

std::optional<ConsoleAnswer> check_console_request(const WebSession& session, const ConsoleRequest& request) {
  const std::string port = std::to_string(session.port);
  const bool host_ok = request.host && is_plain_header_text(*request.host) &&
                       (*request.host == "127.0.0.1:" + port || *request.host == "localhost:" + port);
  if (!host_ok) return text_answer(403, kUnexpectedHost);

  std::optional<std::string_view> token;
  if (request.path == "/") {
    token = query_token(request.query);
  } else if (request.token && is_plain_header_text(*request.token)) {
    token = *request.token;
  }
  if (!token || !same_token(*token, session.token)) return text_answer(403, kExpiredPage);
  return std::nullopt;
}

ConsoleAnswer ConsoleRouter::handle(const ConsoleRequest& request) const {
  if (auto refusal = check_console_request(session_, request)) return std::move(*refusal);
  return dispatch(request);
}

ConsoleAnswer ConsoleRouter::dispatch(const ConsoleRequest& request) const {
  // The first route that matches both path and method wins. A known path with another method
  // answers 405 and an unknown path 404; a handler's exception becomes a JSON error instead of
  // leaving this function.
  bool known_path = false;
  for (const auto& route : routes_) {
    if (route.path != request.path) continue;
    known_path = true;
    if (route.method != request.method) continue;
    try {
      return route.handler(request);
    } catch (const std::exception& error) {
      return work_failure_answer(error.what());
    } catch (...) {
      return work_failure_answer("an unknown exception");
    }
  }
  return empty_answer(known_path ? 405 : 404);
}

}  // namespace morvane::agent

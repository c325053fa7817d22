// The console's session, its request guard and its route dispatch.
//
// Every request passes the guard before anything else looks at it: the Host
// header must name this console exactly (a page opened through another
// name, as a DNS-rebinding page would be, is refused), and the session token
// must come with it, in the query's `t` for the page and in the
// x-morvane-token header for everything else. Only then is the path looked
// up: a known path with a method it does not serve answers 405, an unknown
// path 404, both with empty bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/agent/console/console_frame.h"

namespace morvane::agent {

struct WebSession {
  std::string token;  // 48 lower-case hexadecimal characters
  std::uint16_t port = 0;
};

inline constexpr std::string_view kUnexpectedHost = "unexpected host";
inline constexpr std::string_view kExpiredPage =
    "This page has expired or the address is incomplete. Open it again with `morvane-agent setup-ui` (setup) or "
    "`morvane-agent manage` (management console).";

// 24 bytes from the kernel's cryptographic source as lower-case hex.
WebSession new_session_token(std::uint16_t port);

// The refusal (403, plain text) for a request that may not go on, or nothing.
std::optional<ConsoleAnswer> check_console_request(const WebSession& session, const ConsoleRequest& request);

using ConsoleHandler = std::function<ConsoleAnswer(const ConsoleRequest&)>;

struct ConsoleRoute {
  std::string method;
  std::string path;
  ConsoleHandler handler;
};

class ConsoleRouter {
 public:
  ConsoleRouter(WebSession session, std::vector<ConsoleRoute> routes)
      : session_(std::move(session)), routes_(std::move(routes)) {}

  const WebSession& session() const { return session_; }

  // The guard, then dispatch.
  ConsoleAnswer handle(const ConsoleRequest& request) const;
  // Dispatch alone, for a request that has passed the guard: 404, 405 or
  // the route's answer. A handler that throws answers work_failure_answer.
  ConsoleAnswer dispatch(const ConsoleRequest& request) const;

 private:
  WebSession session_;
  std::vector<ConsoleRoute> routes_;
};

}  // namespace morvane::agent

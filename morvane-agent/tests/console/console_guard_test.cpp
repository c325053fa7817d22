// The request guard and the dispatch behind it, driven directly with a
// route table whose handlers record what reached them.
#include "morvane/agent/console/console_guard.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::agent {
namespace {

// Shaped like a token from new_session_token, 48 lower-case hex characters, so each near-miss case
// below differs from it in one property.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

struct GuardCase {
  std::string name;
  std::string method;
  std::string path;
  std::string query;
  std::optional<std::string> host;
  std::optional<std::string> token;
  int status;
  // Empty, together with an empty content type, for the dispatcher's 404 and 405; otherwise the
  // guard's plain-text refusal.
  std::string body;  // exact, when the answer is not the route's
  bool reaches_handler;
};

// Swaps the final character between 'f' and 'e', keeping length and alphabet so only the value
// differs.
std::string with_last_changed(std::string token) {
  token.back() = token.back() == 'f' ? 'e' : 'f';
  return token;
}

// Used to show that the token comparison is case-sensitive.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

ConsoleRequest make_request(std::string method, std::string path, std::string query, std::optional<std::string> host,
                            std::optional<std::string> token) {
  ConsoleRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  request.host = std::move(host);
  request.token = std::move(token);
  return request;
}

class ConsoleGuardTest : public ::testing::Test {
 protected:
  ConsoleRouter router() {
    // Makes each route's handler append its label to reached_ and return json_ok, whose body is
    // {"ok":true}; an empty reached_ after a call shows no handler ran.
    auto record = [this](std::string label) {
      return [this, label](const ConsoleRequest&) {
        reached_.push_back(label);
        return json_ok();
      };
    };
    // The session fixes both the expected token and the port the Host header must name, here 4321.
    return ConsoleRouter(WebSession{.token = kToken, .port = 4321},
                         {{"GET", "/", record("page")},
                          {"GET", "/api/ping", record("ping")},
                          {"POST", "/api/folder/add", record("add")}});
  }
  std::vector<std::string> reached_;
};

TEST_F(ConsoleGuardTest, AnswersEachRequestAsTheGuardAndTheRouteTableSay) {
  const std::string host = "127.0.0.1:4321";
  const std::string expired(kExpiredPage);
  const std::string unexpected(kUnexpectedHost);
  // A request without a valid token gets 403 even on an unknown path; only after that come 404 for
  // an unknown path and 405 for a known path with another method. The page route takes its token
  // only from the first t query parameter, without percent-decoding, while API routes take only
  // the header token.
  const std::vector<GuardCase> cases = {
      {"api request with the right token", "GET", "/api/ping", "", host, kToken, 200, "", true},
      {"localhost names the console too", "GET", "/api/ping", "", "localhost:4321", kToken, 200, "", true},
      {"a rebinding name", "GET", "/api/ping", "", "attacker.example:4321", kToken, 403, unexpected, false},
      {"host without port", "GET", "/api/ping", "", "127.0.0.1", kToken, 403, unexpected, false},
      {"ipv6 loopback host", "GET", "/api/ping", "", "[::1]:4321", kToken, 403, unexpected, false},
      {"another port", "GET", "/api/ping", "", "127.0.0.1:4322", kToken, 403, unexpected, false},
      {"host in upper case", "GET", "/api/ping", "", "LOCALHOST:4321", kToken, 403, unexpected, false},
      {"no host at all", "GET", "/api/ping", "", std::nullopt, kToken, 403, unexpected, false},
      {"host with a control byte", "GET", "/api/ping", "", "127.0.0.1:4321\x01", kToken, 403, unexpected, false},
      {"missing token", "GET", "/api/ping", "", host, std::nullopt, 403, expired, false},
      {"token in the query only", "GET", "/api/ping", "t=" + kToken, host, std::nullopt, 403, expired, false},
      {"last character differs", "GET", "/api/ping", "", host, with_last_changed(kToken), 403, expired, false},
      {"upper-case hex", "GET", "/api/ping", "", host, upper(kToken), 403, expired, false},
      {"shorter token", "GET", "/api/ping", "", host, kToken.substr(1), 403, expired, false},
      {"token with a control byte", "GET", "/api/ping", "", host, kToken + "\x7f", 403, expired, false},
      {"wrong method on a known path", "POST", "/api/ping", "", host, kToken, 405, "", false},
      {"get on a post route", "GET", "/api/folder/add", "", host, kToken, 405, "", false},
      {"unknown path after the guard", "GET", "/api/nothing", "", host, kToken, 404, "", false},
      {"unknown path without token", "GET", "/api/nothing", "", host, std::nullopt, 403, expired, false},
      {"page with t", "GET", "/", "t=" + kToken, host, std::nullopt, 200, "", true},
      {"page with t not first", "GET", "/", "x=1&t=" + kToken, "localhost:4321", std::nullopt, 200, "", true},
      {"page: first t wins", "GET", "/", "t=" + kToken + "&t=wrong", host, std::nullopt, 200, "", true},
      {"page: a wrong first t", "GET", "/", "t=wrong&t=" + kToken, host, std::nullopt, 403, expired, false},
      {"page: empty t", "GET", "/", "t=", host, std::nullopt, 403, expired, false},
      {"page: header token only", "GET", "/", "", host, kToken, 403, expired, false},
      {"page: percent-encoded t is not decoded", "GET", "/", "t=%30" + kToken.substr(1), host, std::nullopt, 403,
       expired, false},
  };
  // One router serves every row, and reached_ is cleared before each call so a row sees only its
  // own handler call.
  const ConsoleRouter guarded = router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reached_.clear();
    const ConsoleAnswer answer = guarded.handle(make_request(c.method, c.path, c.query, c.host, c.token));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(!reached_.empty(), c.reaches_handler);
    if (!c.reaches_handler) {
      EXPECT_EQ(answer.body, c.body);
      // Refusals that carry a text are UTF-8 plain text; the bodiless 404 and 405 have no content
      // type.
      EXPECT_EQ(answer.content_type, c.body.empty() ? "" : "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(answer.body, R"({"ok":true})");
    }
  }
}

// A handler that throws is turned into a JSON error with status 400, its message after a fixed
// prefix, so the request is still answered.
TEST_F(ConsoleGuardTest, AHandlerThatThrowsStillAnswersWithItsError) {
  ConsoleRouter throwing(WebSession{.token = kToken, .port = 1},
                         {{"GET", "/api/ping", [](const ConsoleRequest&) -> ConsoleAnswer {
                             throw std::runtime_error("disk on fire");
                           }}});
  const ConsoleAnswer answer =
      throwing.handle(make_request("GET", "/api/ping", "", "127.0.0.1:1", kToken));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"the request's work failed unexpectedly: disk on fire"})");
}

// Four draws must keep the given port and give four distinct 48-character lower-case hex tokens.
TEST(SessionToken, EachStartDrawsANewLowerCaseHexToken) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const WebSession session = new_session_token(8080);
    EXPECT_EQ(session.port, 8080);
    ASSERT_EQ(session.token.size(), 48u);
    EXPECT_EQ(session.token.find_first_not_of("0123456789abcdef"), std::string::npos) << session.token;
    seen.insert(session.token);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace morvane::agent

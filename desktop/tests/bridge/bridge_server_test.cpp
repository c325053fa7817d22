/*
 * Drives a real BridgeServer over loopback HTTP through the test client. The fixture binds the
 * server, copies its port and token into a Page, and serves a handler that answers "echo" and
 * refuses every other name; each test then sends raw calls and checks the status, body and
 * headers. The table covers the guard (a token in a header, a cookie or an exchange query, plus
 * Host and Origin checks), routing, body limits, body parsing and the headers every answer
 * carries. Further tests cover the cookie and page set up by the token exchange, and a stop that
 * must release calls a handler still holds.
 */
#include "morvane/desktop/bridge/bridge_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.h"
#include "support/wait_helpers.h"

namespace morvane::desktop {
namespace {

using testing::HttpAnswer;
using testing::HttpCall;
using testing::Page;

// A bridge whose commands answer at once: "echo" answers its arguments (or
// the size of a byte payload), every other name is unknown.
class BridgeServerTest : public ::testing::Test {
 protected:
  // bind must succeed before secret() is read, and the ASSERTs end SetUp early on failure, so a
  // test body never runs without a served bridge.
  void SetUp() override {
    auto bound = BridgeServer::bind();
    ASSERT_TRUE(bound) << bound.error();
    bridge_ = std::move(*bound);
    page_ = Page{bridge_->secret().port, bridge_->secret().token};
    auto served = bridge_->serve(
        [](Invoke invoke) {
          // Unknown names are answered with not_found, which the table expects as a 404 whose body
          // holds "Command nothing not found".
          if (invoke.name != "echo") return invoke.answer.answer(CommandAnswer::not_found(invoke.name));
          // A byte payload is answered with its size as a JSON string, so the three bytes "a\0b"
          // give "3 bytes"; a JSON call gets its parsed arguments dumped back.
          if (invoke.is_bytes()) {
            const auto& bytes = std::get<std::vector<std::uint8_t>>(invoke.payload);
            return invoke.answer.resolve("\"" + std::to_string(bytes.size()) + " bytes\"");
          }
          invoke.answer.resolve(invoke.arguments().dump());
        },
        events_);
    ASSERT_TRUE(served) << served.error();
  }

  // events_ is declared before bridge_, so it is destroyed after the bridge that was served with
  // it.
  EventHub events_;
  std::unique_ptr<BridgeServer> bridge_;
  Page page_;
};

// Nesting counts the outer object, so nested(3) is {"a":[[]]}; nested(128) is the deepest body
// accepted and nested(129) is refused.
std::string nested(int depth) { return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; }

TEST_F(BridgeServerTest, GuardAndRoutesAnswerAsTheTableSays) {
  const std::string host = page_.host();
  const std::string origin = page_.origin();
  const std::string token = page_.token;
  // The cookie name carries the port, so a token stored under another port's name ("another run's
  // cookie") is refused.
  const std::string cookie = "morvane-" + std::to_string(page_.port) + "=" + token;
  const std::pair<std::string, std::string> json{"Content-Type", "application/json"};
  // Same length as the real token but all '0', so it fails on content alone; a different length is
  // tried by its own row.
  const std::string wrong(token.size(), '0');
  // One byte over 32 MiB, sent only as Content-Length with no body, so the 413 must come from the
  // declared size.
  const std::string over_limit = std::to_string((32u << 20) + 1);

  struct Case {
    const char* what;
    HttpCall call;
    int status;
    std::string body_has;
  } cases[] = {
      {"no token", {"GET", "/events", {{"Host", host}}, {}}, 401, ""},
      {"no token on a call", {"POST", "/ipc/echo", {{"Host", host}, json}, "{}"}, 401, ""},
      {"wrong token", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", wrong}, json}, "{}"}, 401, ""},
      {"token of another length", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", "abc"}, json}, "{}"}, 401, ""},
      {"token in the header", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, json}, R"({"x":1})"}, 200, R"({"x":1})"},
      {"wrong header beside a right cookie",
       {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", wrong}, {"Cookie", cookie}, {"Origin", origin}, json}, "{}"}, 401, ""},
      {"token in the cookie", {"POST", "/ipc/echo", {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, json}, "{}"}, 200, "{}"},
      {"cookie among others", {"GET", "/", {{"Host", host}, {"Cookie", "a=b; " + cookie + "; c=d"}}, {}}, 200, "<h1>Morvane</h1>"},
      {"wrong cookie", {"GET", "/", {{"Host", host}, {"Cookie", "morvane-" + std::to_string(page_.port) + "=" + wrong}}, {}}, 401, ""},
      {"another run's cookie", {"GET", "/", {{"Host", host}, {"Cookie", "morvane-1=" + token}}, {}}, 401, ""},
      {"cookie POST without Origin", {"POST", "/ipc/echo", {{"Host", host}, {"Cookie", cookie}, json}, "{}"}, 403, ""},
      {"token exchange", {"GET", "/?token=" + token, {{"Host", host}}, {}}, 303, ""},
      {"wrong token exchange", {"GET", "/?token=" + wrong, {{"Host", host}}, {}}, 401, ""},
      {"Host localhost", {"POST", "/ipc/echo", {{"Host", "localhost:" + std::to_string(page_.port)}, {"X-Morvane-Token", token}, json}, "{}"}, 403, ""},
      {"rebinding name", {"POST", "/ipc/echo", {{"Host", "attacker.example:" + std::to_string(page_.port)}, {"X-Morvane-Token", token}, json}, "{}"}, 403, ""},
      {"no Host", {"GET", "/", {{"X-Morvane-Token", token}}, {}}, 403, ""},
      {"foreign Origin", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, {"Origin", "http://attacker.example"}, json}, "{}"}, 403, ""},
      {"null Origin", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, {"Origin", "null"}, json}, "{}"}, 403, ""},
      {"Origin of another port", {"GET", "/", {{"Host", host}, {"Cookie", cookie}, {"Origin", origin + "0"}}, {}}, 403, ""},
      {"GET on a call", {"GET", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}}, {}}, 405, ""},
      {"POST on the page", {"POST", "/", {{"Host", host}, {"X-Morvane-Token", token}, json}, "{}"}, 405, ""},
      {"unknown path", {"GET", "/nothing", {{"Host", host}, {"X-Morvane-Token", token}}, {}}, 404, ""},
      {"unknown command", {"POST", "/ipc/nothing", {{"Host", host}, {"X-Morvane-Token", token}, json}, "{}"}, 404, "\"Command nothing not found\""},
      {"percent-encoded name", {"POST", "/ipc/ech%6F", {{"Host", host}, {"X-Morvane-Token", token}, json}, "{}"}, 200, "{}"},
      {"broken escape in a name", {"POST", "/ipc/ech%6", {{"Host", host}, {"X-Morvane-Token", token}, json}, "{}"}, 400, ""},
      {"media", {"GET", "/media/thumb/1", {{"Host", host}, {"X-Morvane-Token", token}}, {}}, 404, "not built yet"},
      {"declared body over 32 MiB", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, json, {"Content-Length", over_limit}}, {}}, 413, ""},
      {"text body", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, {"Content-Type", "text/plain"}}, "{}"}, 415, ""},
      {"no content type", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}}, "{}"}, 415, ""},
      {"depth 128", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, json}, nested(128)}, 200, "[[["},
      {"depth 129", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, json}, nested(129)}, 400, ""},
      {"repeated key", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, json}, R"({"a":1,"a":2})"}, 400, ""},
      {"trailing text", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, json}, R"({} x)"}, 400, "line 1 column"},
      {"empty body is an empty object", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, json}, ""}, 200, "{}"},
      {"JSON with a charset", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, {"Content-Type", "Application/JSON; charset=utf-8"}}, "[]"}, 200, "[]"},
      {"raw bytes", {"POST", "/ipc/echo", {{"Host", host}, {"X-Morvane-Token", token}, {"Content-Type", "application/octet-stream"}}, std::string("a\0b", 3)}, 200, "\"3 bytes\""},
  };
  // Besides status and body, every answer, refusals included, must carry no CORS allow header and
  // must carry the no-store, nosniff and no-referrer headers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer answer = testing::http(page_.port, c.call);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // An empty body_has leaves the body unchecked.
    if (!c.body_has.empty()) {
      EXPECT_NE(answer.body.find(c.body_has), std::string::npos) << answer.body;
    }
    EXPECT_FALSE(answer.header("access-control-allow-origin"));
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(answer.header("referrer-policy"), "no-referrer");
  }
}

TEST_F(BridgeServerTest, TokenExchangeSetsAStrictCookieAndThePageCarriesNoScript) {
  // The exchange trades the query token for a cookie and redirects with 303 to "/".
  const HttpAnswer exchange = testing::http(page_.port, {"GET", "/?token=" + page_.token, {{"Host", page_.host()}}, {}});
  ASSERT_EQ(exchange.status, 303);
  EXPECT_EQ(exchange.header("location"), "/");
  const std::string set_cookie = exchange.header("set-cookie").value_or("");
  // rfind at position 0 returning 0 means set_cookie starts with morvane-<port>=<token> followed
  // by ';'.
  EXPECT_EQ(set_cookie.rfind("morvane-" + std::to_string(page_.port) + "=" + page_.token + ";", 0), 0u) << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);

  // Only the name=value part before the first ';' is sent back, as a browser would send it.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const HttpAnswer page = testing::http(page_.port, {"GET", "/", {{"Host", page_.host()}, {"Cookie", cookie}}, {}});
  ASSERT_EQ(page.status, 200);
  // The page must hold no script element, and its CSP must start from default-src 'none'.
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_NE(page.header("content-security-policy").value_or("").find("default-src 'none'"), std::string::npos);
}

// Uses a bridge of its own because this handler keeps each Invoke without answering it.
TEST_F(BridgeServerTest, AStopReleasesCallsThatStillWait) {
  // A bridge whose one command never answers until the bridge stops.
  auto bound = BridgeServer::bind();
  ASSERT_TRUE(bound);
  auto bridge = std::move(*bound);
  std::vector<Invoke> held;
  std::mutex mutex;
  EventHub events;
  ASSERT_TRUE(bridge->serve(
      [&](Invoke invoke) {
        // The handler and the polling below reach held from different threads, hence the mutex
        // around both.
        std::lock_guard lock(mutex);
        // Moving the Invoke into held keeps its answer pending until the bridge stops.
        held.push_back(std::move(invoke));
      },
      events));
  const Page page{bridge->secret().port, bridge->secret().token};
  // The caller blocks in invoke until the stop and must then get 503.
  std::thread caller([&] {
    const HttpAnswer answer = page.invoke("slow");
    EXPECT_EQ(answer.status, 503);
  });
  // Waits until the call has reached the handler, so the stop happens while it is held.
  ASSERT_TRUE(morvane::test_support::eventually([&] {
    std::lock_guard lock(mutex);
    return held.size() == 1;
  }));
  // stop gets a ten-second bound and must report success; the join then waits for the released
  // caller.
  EXPECT_TRUE(bridge->stop(std::chrono::seconds(10)));
  caller.join();
  // After the stop nothing answers.
  EXPECT_EQ(page.invoke("slow").status, 0);
}

}  // namespace
}  // namespace morvane::desktop

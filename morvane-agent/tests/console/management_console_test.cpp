// The console served over real HTTP on a real store: the published file,
// the guard in front of every route, the body reader's answers on the wire,
// connections kept alive across refusals, requests that wait on a lock
// beside ones that do not, and the stop.
#include "morvane/agent/console/management_console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "console/console_fixture.h"
#include "morvane/base/files/file_util.h"

namespace morvane::agent {
namespace {

// Fixture that starts the in-process console on the store from ConsoleStoreTest and hands each
// test a client aimed at its port, plus the token cut from its published URL.
class ManagementConsoleTest : public testing::ConsoleStoreTest {
 protected:
  void start() {
    start_console();
    token_ = console_->url().substr(console_->url().find("/?t=") + 4);
  }
  httplib::Client client() {
    // Each call builds a fresh client, so tests that run requests on several threads never share
    // one connection.
    httplib::Client http("127.0.0.1", console_->port());
    // A long read timeout lets a request that is blocked on the catalogue lock finish rather than
    // give up on the client side.
    http.set_read_timeout(std::chrono::seconds(60));
    return http;
  }
  // API routes take the token from this header; a request without it gets 403 with kExpiredPage,
  // as the guard test shows.
  httplib::Headers with_token() const { return {{"x-morvane-token", token_}}; }

  std::string token_;
};

// Checks the exact JSON written (this process's pid and the URL), the URL's loopback prefix, the
// token length and the owner-only mode, then that destroying the console removes the file.
TEST_F(ManagementConsoleTest, PublishesItsAddressInAPrivateFileAndDeletesItAtTheStop) {
  start();
  const auto file = data_dir() / "management-ui.json";
  auto text = base::read_file(file);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "{\"pid\":" + std::to_string(::getpid()) + ",\"url\":\"" + console_->url() + "\"}");
  EXPECT_TRUE(console_->url().starts_with("http://127.0.0.1:" + std::to_string(console_->port()) + "/?t="));
  EXPECT_EQ(token_.size(), 48u);
  struct stat info{};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Masking with 07777 keeps only the permission, setuid, setgid and sticky bits, so the file-type
  // bits that stat also reports do not spoil the comparison.
  EXPECT_EQ(info.st_mode & 07777, 0600);
  // Resetting the owning pointer runs the console's destructor, which is the stop this test means.
  console_.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A stale file with trailing junk and a leftover temporary file are laid down first; the new file
// must name the live URL and end at the JSON's closing, so none of the longer old text survives
// past it.
TEST_F(ManagementConsoleTest, ALeftoverFileFromACrashedRunIsReplacedWhole) {
  std::ofstream(data_dir() / "management-ui.json") << "{\"pid\":1,\"url\":\"http://127.0.0.1:1/?t=stale\"} and more";
  std::ofstream(data_dir() / ".management-ui.json.tmp-AAAAAA") << "half";
  start();
  auto text = base::read_file(data_dir() / "management-ui.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(console_->url()), std::string::npos);
  EXPECT_TRUE(text->ends_with("\"}"));
}

// One connection walks the guard: the token header passes, no header gets 403, the page with a
// localhost Host passes, another host gets 403, a wrong method gets 405 and an unknown route 404.
TEST_F(ManagementConsoleTest, ServesThePageAndPingBehindTheGuard) {
  start();
  auto http = client();
  auto ping = http.Get("/api/ping", with_token());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, R"({"ok":true})");
  EXPECT_EQ(ping->get_header_value("Content-Type"), "application/json");

  auto refused = http.Get("/api/ping");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, kExpiredPage);

  // The page takes the token in the query string instead of the header, with Host set to localhost
  // at the console's port.
  auto page = http.Get("/?t=" + token_, httplib::Headers{{"Host", "localhost:" + std::to_string(console_->port())}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("not built yet"), std::string::npos);

  // Same token and path as the page request, but Host names another domain, so this 403 comes from
  // the host check and not from the token.
  auto rebinding = http.Get("/?t=" + token_, httplib::Headers{{"Host", "evil.example:" + std::to_string(console_->port())}});
  ASSERT_TRUE(rebinding);
  EXPECT_EQ(rebinding->status, 403);
  EXPECT_EQ(rebinding->body, kUnexpectedHost);

  // A POST to a GET-only route with a valid token gets 405 and an empty body, distinct from the
  // 404 for the unknown route below.
  auto wrong_method = http.Post("/api/ping", with_token(), "{}", "application/json");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->body, "");
  auto unknown = http.Get("/api/nothing", with_token());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

// Each request passes every check but one, and the answer is compared by exact status, body and
// content type, showing the text comes from the console's own reader.
TEST_F(ManagementConsoleTest, TheBodyReadersAnswersComeOverTheWireFromOurCode) {
  start();
  auto http = client();
  const std::string folder = make_folder("photos").string();
  auto untyped = http.Post("/api/folder/add", with_token(), "{\"path\":\"" + folder + "\"}", "text/plain");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->status, 415);
  EXPECT_EQ(untyped->body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(untyped->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // One byte over kMaxRequestBody with the right type, so only the size limit trips.
  auto large = http.Post("/api/folder/add", with_token(), std::string(kMaxRequestBody + 1, ' '), "application/json");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_TRUE(large->body.starts_with("Failed to buffer the request body: ")) << large->body;

  auto broken = http.Post("/api/folder/add", with_token(), "{\"path\":", "application/json");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_TRUE(broken->body.starts_with("Failed to parse the request body as JSON: ")) << broken->body;

  // The JSON parses, but `path` is a number rather than a string, and the answer reports it as
  // missing.
  auto missing = http.Post("/api/folder/add", with_token(), "{\"path\":5}", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, R"({"error":"missing `path`"})");
}

// Both refused requests carry a 100,000-character body; the final ping on the same kept-alive
// connection shows the connection was left usable after each refusal.
TEST_F(ManagementConsoleTest, AKeptConnectionGoesOnAfterARefusedRequestWithABody) {
  start();
  auto http = client();
  http.set_keep_alive(true);
  const std::string body = "{\"path\":\"" + std::string(100'000, 'x') + "\"}";
  // Without the token header the guard refuses before the body is read as JSON.
  auto refused = http.Post("/api/folder/add", body, "application/json");  // no token
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto wrong_type = http.Post("/api/folder/add", with_token(), body, "text/plain");
  ASSERT_TRUE(wrong_type);
  EXPECT_EQ(wrong_type->status, 415);
  auto after = http.Get("/api/ping", with_token());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, R"({"ok":true})");
}

// Holds the catalogue writer lock so every publication blocks, checks that a ping still gets 200
// meanwhile, then that every publication ends with 200 once the lock is released.
TEST_F(ManagementConsoleTest, RequestsWaitingOnTheCatalogueLockDoNotStarveTheOthers) {
  start();
  const std::string folder = make_folder("photos").string();
  auto held = lock_catalog_writer(store());
  ASSERT_TRUE(held) << held.error().full_text();
  // More waiting publications than httplib's own pool has threads.
  constexpr int kWaiting = 16;
  std::vector<std::future<int>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    // Futures from std::async block in their destructors, so the captured folder and fixture
    // outlive every task even if an assertion below returns early.
    waiting.push_back(std::async(std::launch::async, [&] {
      auto http = client();
      auto answer = http.Post("/api/folder/add", with_token(), "{\"path\":\"" + folder + "\"}", "application/json");
      // -1 marks a request that got no response at all, so it fails the 200 check below.
      return answer ? answer->status : -1;
    }));
  }
  // Time for the waiters to get inside their requests. One that is late
  // makes the test prove less, never fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto http = client();
  auto ping = http.Get("/api/ping", with_token());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  // Releasing the lock lets the blocked publications go on; get() then waits for each in turn.
  held->release();
  for (auto& result : waiting) EXPECT_EQ(result.get(), 200);
}

// LocalApiTask hands back the store, event log and flag it was given, and its completion future
// stays pending even after the flag is set.
TEST(LocalApiTask, KeepsItsArgumentsAndNeverCompletes) {
  auto made = base::TempDir::create("morvane-local-api");
  ASSERT_TRUE(made);
  auto store = make_agent_store(made->path());
  ASSERT_TRUE(store) << store.error().full_text();
  auto events = open_event_log(made->path());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  LocalApiTask task(*store, events, flag);
  EXPECT_EQ(task.store().data_dir, made->path());
  EXPECT_EQ(task.events(), events);
  EXPECT_EQ(task.flag(), flag);
  flag->store(true);
  // A zero wait tells whether the future is ready without blocking; timeout means it has not
  // completed.
  EXPECT_EQ(task.completion().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

}  // namespace
}  // namespace morvane::agent

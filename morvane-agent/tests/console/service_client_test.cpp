// The command-line client against a console started in-process on a real
// store, and its failures before and after it reaches one.
#include "morvane/agent/console/service_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "console/console_fixture.h"
#include "morvane/agent/console/management_console.h"
#include "morvane/agent/events/event_log.h"
#include "support/catalog_rows.h"

namespace morvane::agent {
namespace {

using testing::query_int;
using testing::query_text;

// Fixture that runs client commands against the console it starts, with helpers for the command
// context and for writing the published file by hand.
class ServiceClientTest : public testing::ConsoleStoreTest {
 protected:
  ClientCommandContext context(std::uint32_t attempts = 1) {
    // cwd is tmp(), so relative paths given to the client resolve under it; the 1 ms pause keeps
    // waits between attempts short.
    return ClientCommandContext{.data_dir = data_dir(), .cwd = tmp(), .attempts = attempts,
                                .pause = std::chrono::milliseconds(1)};
  }
  AgentResult<std::string> run(std::vector<std::string> args, std::uint32_t attempts = 1) {
    return run_client_command(args, context(attempts));
  }
  // Writes the published file directly, so a test can put any content there with no console behind
  // it.
  void publish_file(const std::string& text) { std::ofstream(data_dir() / "management-ui.json") << text; }
};

// "photos" is relative and must arrive as the folder made under tmp(); the printed id is then
// traced to its catalogue source, its folder row and the first logged event.
TEST_F(ServiceClientTest, LocalAddFolderPublishesARelativePathTakenAgainstTheClientsDirectory) {
  start_console();
  const auto photos = make_folder("photos");
  auto printed = run({"local-add-folder", "photos"});
  ASSERT_TRUE(printed) << printed.error().full_text();
  ASSERT_TRUE(printed->ends_with("\n"));
  // Drops the single trailing newline to get the bare folder id.
  const std::string folder_id = printed->substr(0, printed->size() - 1);

  auto catalog = catalog_db();
  EXPECT_EQ(query_text(catalog, "SELECT path FROM sources WHERE folder_uuid=?1", folder_id), photos.string());
  const std::int64_t source_id = query_int(catalog, "SELECT id FROM sources WHERE folder_uuid=?1", folder_id);
  auto agent = agent_db();
  EXPECT_EQ(query_int(agent, "SELECT catalog_source_id FROM folders WHERE folder_id=?1", folder_id), source_id);
  // No interval was given on the command line, and 604800 seconds is what is stored and logged.
  EXPECT_EQ(query_int(agent, "SELECT scan_interval_seconds FROM folders WHERE folder_id=?1", folder_id), 604800);
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM folder_catalog_state WHERE folder_id=?1", folder_id), 1);

  const auto lines = read_event_log_lines(data_dir());
  ASSERT_FALSE(lines.empty());
  const auto logged = nlohmann::json::parse(lines.front());
  EXPECT_EQ(logged["event"], "folder_added");
  EXPECT_EQ(logged["fields"]["folder_id"], folder_id);
  EXPECT_EQ(logged["fields"]["interval_seconds"], 604800);
}

// The service's 400 text reaches the caller under two prefixes, and no event is logged for the
// refused folder.
TEST_F(ServiceClientTest, ARefusedFolderIsReportedWithTheServicesReasonAndLogsNothing) {
  start_console();
  const auto file = make_file("note.txt");
  auto refused = run({"local-add-folder", file.string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(),
            "the local agent service refused the folder: the service refused the request (400 Bad Request): `" +
                file.string() + "` is not a folder on this computer");
  EXPECT_TRUE(read_event_log_lines(data_dir()).empty());
}

// The --name value does not change the answer, which carries the fixture's agent name; the log
// records that a pair code was made without holding the code itself.
TEST_F(ServiceClientTest, LocalSetupPrintsOneCompactLine) {
  start_console();
  auto printed = run({"local-setup", "--name", "ignored"});
  ASSERT_TRUE(printed) << printed.error().full_text();
  ASSERT_TRUE(printed->ends_with("\n"));
  // The only newline is the final character, so the answer is one line.
  EXPECT_EQ(printed->find('\n'), printed->size() - 1);
  const auto answer = nlohmann::json::parse(*printed);
  EXPECT_EQ(answer["agentId"], agent_id_);
  EXPECT_EQ(answer["endpoint"], "127.0.0.1:7443");
  EXPECT_EQ(answer["name"], "console test agent");
  // Compact output: no space after the brace or colon, and agentId is the first key.
  EXPECT_EQ(printed->substr(0, 12), "{\"agentId\":\"");
  const auto lines = read_event_log_lines(data_dir());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(nlohmann::json::parse(lines.front())["event"], "pair_code_created");
  EXPECT_EQ(lines.front().find(answer["pairCode"].get<std::string>()), std::string::npos);
}

// With no console started and no file written, the client fails with kConsoleNotPublished carrying
// exactly one cause.
TEST_F(ServiceClientTest, WithoutAPublishedConsoleTheServiceIsNotReached) {
  auto missing = run({"local-add-folder", "/photos"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kConsoleNotPublished);
  EXPECT_EQ(missing.error().causes().size(), 1u);
}

// Files that parse but give no usable URL (no token query, a numeric url, an array, no url at all)
// all fail with kConsoleAddressInvalid; truncated JSON fails with the parser's error.
TEST_F(ServiceClientTest, APublishedFileThatNamesNoConsoleIsReported) {
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"pid":1,"url":"http://127.0.0.1:1/"})", std::string(kConsoleAddressInvalid)},
      {R"({"pid":1,"url":5})", std::string(kConsoleAddressInvalid)},
      {R"(["http://127.0.0.1:1/?t=x"])", std::string(kConsoleAddressInvalid)},
      {R"({"pid":1})", std::string(kConsoleAddressInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    publish_file(c.file);
    auto connected = connect_to_service(data_dir(), 1);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().full_text(), c.message);
  }
  publish_file("{\"url\":");
  auto garbled = connect_to_service(data_dir(), 1);
  ASSERT_FALSE(garbled);
  EXPECT_NE(garbled.error().message().find("parse error"), std::string::npos) << garbled.error().full_text();
}

// First the file points at a port nothing listens on, and after three attempts the error is the
// last one's; then a live console with a token it did not issue refuses with 403.
TEST_F(ServiceClientTest, AStaleFileOrAWrongTokenGivesTheLastAttemptsError) {
  start_console();
  const std::string base = console_->url().substr(0, console_->url().find("/?t="));
  const std::uint16_t port = console_->port();
  console_.reset();  // nothing listens on that port any more
  publish_file("{\"pid\":1,\"url\":\"" + base + "/?t=stale\"}");
  // Three attempts 1 ms apart, so the test stays fast while still covering the retries.
  auto stale = connect_to_service(data_dir(), 3, std::chrono::milliseconds(1));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().message().starts_with("the service's management console at http://127.0.0.1:" +
                                                   std::to_string(port) + " did not answer"))
      << stale.error().full_text();

  start_console();
  const std::string live = console_->url().substr(0, console_->url().find("/?t="));
  // The port is live but the token is not the console's, so the guard answers 403 and the error is
  // that refusal, with no prefix.
  publish_file("{\"pid\":1,\"url\":\"" + live + "/?t=/?t=wrong\"}");
  auto refused = connect_to_service(data_dir(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "the service refused the request (403 Forbidden): " + std::string(kExpiredPage));
}

// Peer commands return the service's refusal as is, here 404 with an empty body; peer remove
// without an id fails with the usage text.
TEST_F(ServiceClientTest, PeerCommandsReturnTheRefusalUnwrapped) {
  start_console();
  auto listed = run({"peer", "list"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().full_text(), "the service refused the request (404 Not Found): ");
  auto usage = run({"peer", "remove"});
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "usage: morvane-agent peer remove <agentId>");
}

// Pure string work: input is trimmed, a relative path is joined to cwd with one slash, ".." is
// kept as typed, an absolute path is kept and blank input gives an empty string.
TEST(AbsoluteClientPath, JoinsRelativePathsToTheClientsDirectoryWithoutTouchingTheDisk) {
  struct Case {
    std::string typed;
    std::string cwd;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"photos", "/home/ann", "/home/ann/photos"},
      {"  photos\t", "/home/ann/", "/home/ann/photos"},
      {"../family/photos", "/home/ann", "/home/ann/../family/photos"},
      {"photos", "/", "/photos"},
      {"/srv/photos", "/home/ann", "/srv/photos"},
      {"   ", "/home/ann", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_client_path(c.typed, c.cwd), c.sent) << c.typed;
}

}  // namespace
}  // namespace morvane::agent

// The pair command over the running program's command channel: its input
// object read as the table says (checked before any agent is contacted, a
// member named twice refused by the channel), and a real agent paired with
// local-setup's code and fingerprint.
#include "morvane/desktop/commands/agent_commands.h"

#include <gtest/gtest.h>

#include "commands/page_reply.h"
#include "library/library_fixture.h"
#include "morvane/base/files/file_util.h"
#include "support/fake_desktop.h"
#include "support/running_agent.h"
#include "support/running_morvane.h"

namespace morvane::desktop {
namespace {

using testing::err;
using testing::PageReply;

// The real program on a data folder of its own, called over its bridge.
class AgentCommandsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary folder; the program's data lives under root_/data.
    auto made = base::TempDir::create("agent-commands");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = std::filesystem::canonical(tmp_->path());
    // MORVANE_DATA_DIR is unset so the --data-dir argument alone picks the data folder; models
    // come from the build's models folder.
    env_.set("MORVANE_DATA_DIR", std::nullopt);
    env_.set("MORVANE_MODELS_DIR", std::string(MORVANE_MODELS_BUILD_DIR));
  }
  void TearDown() override {
    // Only a started program is quit, and its process must exit with code 0.
    if (!running_) return;
    call("quit_app");
    EXPECT_EQ(running_->child().wait(), 0u);
  }

  void start() {
    running_ = testing::RunningMorvane::start({"--no-window", "--data-dir", (root_ / "data").native()});
    // If no page came up, the failure shows the program's first output line.
    ASSERT_TRUE(running_ && running_->page()) << (running_ ? running_->first_line() : "no program");
  }
  PageReply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto& page = *running_->page();
    // Each call may wait up to 120 seconds for its answer.
    const auto answer = testing::http(page.port, page.call(name, args.dump()), std::chrono::seconds(120));
    return {answer.status, answer.body};
  }
  std::string registry_sql(const std::string& sql) {
    // Reads the registry database through the sqlite3 shell and returns the shell's text output.
    return testing::sqlite3_shell(root_ / "data" / "controller.sqlite", sql);
  }

  std::optional<base::TempDir> tmp_;
  std::filesystem::path root_;
  test_support::ScopedEnv env_;
  std::optional<testing::RunningMorvane> running_;
};

std::string input_error(const std::string& reason) {
  // Rebuilds the full text the command channel gives when the input member cannot be read.
  return "invalid args `input` for command `pair_remote_agent`: " + reason;
}

TEST(AgentCommandsInput, PairingInputMembers) {
  struct Case {
    std::string input;
    std::string error;  // empty: read
    std::string read;   // endpoint|pairCode|fingerprint|consoleName|connectionKind, <none> for none
  };
  // Strings are kept as given, untrimmed (" a " stays " a "), null optional members read as none,
  // unknown members such as "name" are ignored, and a wrong type or a missing required member
  // fails with a message naming the type or the field.
  const Case cases[] = {
      {R"({"endpoint":"a:1","pairCode":"c","fingerprint":"f"})", "", "a:1|c|f|<none>|<none>"},
      {R"({"endpoint":" a ","pairCode":" c ","fingerprint":"f","consoleName":null,"connectionKind":null})", "",
       " a | c |f|<none>|<none>"},
      {R"({"endpoint":"a","pairCode":"c","fingerprint":"f","consoleName":" Den ","connectionKind":"Local",)"
       R"("name":"ignored"})",
       "", "a|c|f| Den |Local"},
      {R"({"endpoint":5,"pairCode":"c","fingerprint":"f"})", "invalid type: integer `5`, expected a string", ""},
      {R"({"endpoint":"a","pairCode":null,"fingerprint":"f"})", "invalid type: null, expected a string", ""},
      {R"({"endpoint":"a","pairCode":"c"})", "missing field `fingerprint`", ""},
      {R"({"pairCode":"c","fingerprint":"f"})", "missing field `endpoint`", ""},
      {R"({"endpoint":"a","pairCode":"c","fingerprint":"f","consoleName":7})",
       "invalid type: integer `7`, expected a string", ""},
      {R"({"endpoint":"a","pairCode":"c","fingerprint":"f","connectionKind":true})",
       "invalid type: boolean `true`, expected a string", ""},
      {R"({"endpoint":"a","pairCode":"c","fingerprint":["f"]})", "invalid type: an array, expected a string", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The reader is called directly on parsed JSON, with no program running.
    const auto read = read_pair_agent_input(nlohmann::json::parse(c.input));
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->endpoint + "|" + read->pair_code + "|" + read->fingerprint + "|" +
                  read->console_name.value_or("<none>") + "|" + read->connection_kind.value_or("<none>"),
              c.read);
    // No input can set managed: every read yields false.
    EXPECT_FALSE(read->managed);
  }
}

TEST_F(AgentCommandsProgramTest, PairsARealAgentAndRefusesUnreadableInput) {
  testing::RunningAgent agent(root_ / "agent");
  // The agent must be serving before local_setup can report its endpoint, pair code, fingerprint
  // and id.
  ASSERT_TRUE(agent.wait_serving()) << agent.out() << agent.err();
  const auto setup = agent.local_setup();
  ASSERT_TRUE(setup);
  start();

  // Refused by the channel before anything is contacted.
  EXPECT_EQ(call("pair_remote_agent", {{"input", {{"endpoint", 5}, {"pairCode", "c"}, {"fingerprint", "f"}}}}),
            err(input_error("invalid type: integer `5`, expected a string")));
  EXPECT_EQ(call("pair_remote_agent", {{"input", {{"endpoint", "a"}, {"pairCode", nullptr}, {"fingerprint", "f"}}}}),
            err(input_error("invalid type: null, expected a string")));
  // An input that is not an object is refused with 400.
  EXPECT_EQ(call("pair_remote_agent", {{"input", "text"}}).status, 400);
  const auto& page = *running_->page();
  // Sent as raw text, because a parsed JSON object cannot hold a key twice; the bridge must refuse
  // it with a "repeated key" message.
  const auto twice = testing::http(
      page.port, page.call("pair_remote_agent", R"({"input":{"endpoint":"a","endpoint":"b","pairCode":"c",)"
                                                R"("fingerprint":"f"}})"));
  EXPECT_EQ(twice.status, 400);
  // The body quotes the key with JSON-escaped quotes, hence the backslashes.
  EXPECT_NE(twice.body.find("repeated key \\\"endpoint\\\""), std::string::npos) << twice.body;
  // Read, then refused by the pairing with its own text; an extra member is ignored.
  EXPECT_EQ(call("pair_remote_agent",
                 {{"input", {{"endpoint", setup->endpoint}, {"pairCode", setup->pair_code}, {"fingerprint", "12"},
                             {"name", "ignored"}}}}),
            err("fingerprint must be a SHA-256 value (64 hexadecimal characters)"));
  // The refused pairing must leave the registry without any agent row.
  EXPECT_EQ(registry_sql("SELECT count(*) FROM agents"), "0\n");

  // A well-formed pairing, with a null consoleName accepted as none.
  const PageReply reply = call("pair_remote_agent", {{"input",
                                                       {{"endpoint", setup->endpoint},
                                                        {"pairCode", setup->pair_code},
                                                        {"fingerprint", setup->fingerprint},
                                                        {"consoleName", nullptr}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto paired = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(paired.is_object()) << paired.dump();
  EXPECT_EQ(paired["id"], setup->agent_id);
  EXPECT_EQ(paired["managed"], false);
  EXPECT_EQ(paired["status"], "online");
  EXPECT_EQ(paired["connectionKind"], "local");
  EXPECT_EQ(paired["endpoint"], "https://" + setup->endpoint);
  EXPECT_EQ(registry_sql("SELECT agent_id, status, managed FROM agents"), setup->agent_id + "|online|0\n");
  // The oldest agent event records the successful pair and the name the agent was given.
  EXPECT_EQ(registry_sql("SELECT kind, succeeded, detail FROM agent_events ORDER BY id LIMIT 1"),
            "pair|1|paired with " + paired["name"].get<std::string>() + "\n");
}

}  // namespace
}  // namespace morvane::desktop

// The link's connector and its pieces that need no agent: the candidate
// socket paths, the sentences for candidates that are missing or refuse,
// the JSON reader of answers, and the refusal of task-pool threads.
#include "morvane/desktop/local_link/local_link.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "forked_child.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/json/json_reader.h"
#include "morvane/desktop/local_link/operation_table.h"
#include "support/fake_desktop.h"

namespace morvane::desktop {
namespace {

using Json = nlohmann::json;
using Env = std::map<std::string, std::string, std::less<>>;

// The candidate socket paths in order: either one path from MORVANE_AGENT_SOCKET, or the user's
// path followed by the machine-wide one.
TEST(LocalLinkCandidates, TheEnvironmentDecidesWhereTheSocketIsLookedFor) {
  const std::string system = "/var/lib/morvane-agent/controller.sock";
  struct Case {
    const char* name;
    Env env;
    // Worked through: HOME=/home/u gives /home/u/.local/share/morvane-agent/controller.sock.
    // XDG_DATA_HOME replaces the /home/u/.local/share part, and MORVANE_AGENT_DATA_DIR replaces
    // the whole folder including morvane-agent.
    std::vector<std::string> paths;
  } cases[] = {
      {"the user's data folder, then the machine-wide one", {{"HOME", "/home/u"}},
       {"/home/u/.local/share/morvane-agent/controller.sock", system}},
      {"XDG_DATA_HOME moves the user's folder", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}},
       {"/x/morvane-agent/controller.sock", system}},
      {"MORVANE_AGENT_DATA_DIR moves it too", {{"HOME", "/home/u"}, {"MORVANE_AGENT_DATA_DIR", "/d"}},
       {"/d/controller.sock", system}},
      {"MORVANE_AGENT_SOCKET replaces both", {{"MORVANE_AGENT_SOCKET", "/s/a.sock"}, {"MORVANE_AGENT_DATA_DIR", "/d"}},
       {"/s/a.sock"}},
      {"MORVANE_AGENT_SOCKET set to nothing is one empty path", {{"MORVANE_AGENT_SOCKET", ""}}, {""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The case's map is handed in as the environment, so each case sees only the variables it
    // lists.
    for (const auto& p : local_socket_paths(base::fixed_env(c.env))) got.push_back(p.string());
    EXPECT_EQ(got, c.paths) << c.name;
  }
}

class LocalLinkConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-connector");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
  }
  // A directory named `controller.sock` under `folder`: present, and
  // refusing every connection.
  std::filesystem::path socket_directory(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "controller.sock");
    return folder / "controller.sock";
  }
  std::string refused(const std::filesystem::path& path) { return path.string() + ": Connection refused"; }
  // When there is more than one failure, they are joined with "; " inside the parentheses.
  std::string not_answering(const std::string& failures) {
    return "the agent on this computer does not answer (" + failures + ")";
  }
  const std::filesystem::path& tmp() const { return tmp_->path(); }

  std::optional<base::TempDir> tmp_;
};

TEST_F(LocalLinkConnectorTest, CandidatesThatAreMissingOrRefuseGiveTheirSentence) {
  const auto user_socket = socket_directory(tmp() / "user");
  const auto deep = tmp() / std::string(60, 'd') / std::string(60, 'e');
  const auto long_socket = socket_directory(deep);
  ASSERT_GE(long_socket.string().size(), 108u);
  const auto file = tmp() / "plain-file";
  ASSERT_TRUE(base::atomic_write_file(file, "x"));
  // A candidate that is missing gives kAgentNotRunning, and one that is present but refuses gives
  // the "does not answer" sentence. A missing MORVANE_AGENT_SOCKET gives no fallback to the
  // existing default.
  struct Case {
    const char* name;
    Env env;
    std::string error;
  } cases[] = {
      {"a missing MORVANE_AGENT_SOCKET, although the default exists",
       {{"MORVANE_AGENT_SOCKET", (tmp() / "missing.sock").string()},
        {"MORVANE_AGENT_DATA_DIR", (tmp() / "user").string()}},
       std::string(kAgentNotRunning)},
      {"an empty MORVANE_AGENT_SOCKET", {{"MORVANE_AGENT_SOCKET", ""}}, std::string(kAgentNotRunning)},
      {"a directory named controller.sock counts as present",
       {{"MORVANE_AGENT_SOCKET", user_socket.string()}}, not_answering(refused(user_socket))},
      {"a plain file counts as present", {{"MORVANE_AGENT_SOCKET", file.string()}}, not_answering(refused(file))},
      {"a path of 108 bytes or more is reached through its folder",
       {{"MORVANE_AGENT_SOCKET", long_socket.string()}}, not_answering(refused(long_socket))},
  };
  for (const auto& c : cases) {
    const auto channel = connect_local_agent(base::fixed_env(c.env));
    ASSERT_FALSE(channel) << c.name;
    EXPECT_EQ(channel.error(), c.error) << c.name;
  }
}

// The machine-wide candidate lives in /var/lib; a child with its own mounts
// puts a tmpfs there, so the test never touches the real folder.
TEST_F(LocalLinkConnectorTest, BothDefaultCandidatesAreTriedInOrder) {
  const auto user_socket = socket_directory(tmp() / "user");
  const std::filesystem::path system_socket = "/var/lib/morvane-agent/controller.sock";
  struct Case {
    const char* name;
    bool user, system;
    std::string error;
  } cases[] = {
      {"both", true, true, not_answering(refused(user_socket) + "; " + refused(system_socket))},
      {"the machine-wide one alone", false, true, not_answering(refused(system_socket))},
      {"neither", false, false, std::string(kAgentNotRunning)},
  };
  for (const auto& c : cases) {
    // HOME is set to the temporary folder, and the user candidate is present only when the case
    // wants it, through MORVANE_AGENT_DATA_DIR.
    const Env env{{"HOME", tmp().string()},
                  {"MORVANE_AGENT_DATA_DIR", (tmp() / (c.user ? "user" : "nobody-here")).string()}};
    // The child has its own mounts, so the tmpfs on /var/lib is seen only inside it.
    const auto report = testing::run_in_child({.private_mounts = true}, [&](const testing::ChildVoice& voice) {
      if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) voice.fail("mounting a tmpfs on /var/lib");
      // Creating a directory at the system path makes the machine-wide candidate present and
      // refusing.
      if (c.system) std::filesystem::create_directories(system_socket);
      const auto channel = connect_local_agent(base::fixed_env(env));
      // The child sends back one line, which is why the expected output ends in "\n".
      voice.say(channel ? std::string("connected") : channel.error());
      return 0;
    });
    ASSERT_EQ(report.exit_code, 0) << c.name << ": " << report.output;
    EXPECT_EQ(report.output, c.error + "\n") << c.name;
  }
}

// Another user cannot even see a socket behind a 0700 folder: to the link
// that is an agent that is not running.
TEST_F(LocalLinkConnectorTest, AnotherUserFindsNothingBehindAPrivateFolder) {
  const auto socket = socket_directory(tmp() / "agent");
  ::chmod((tmp() / "agent").c_str(), 0700);
  const Env env{{"MORVANE_AGENT_SOCKET", socket.string()}};
  // The owner can reach the path, so the owner sees it refuse.
  const auto as_owner = connect_local_agent(base::fixed_env(env));
  ASSERT_FALSE(as_owner);
  EXPECT_EQ(as_owner.error(), not_answering(refused(socket)));

  // As nobody, the child cannot get past the 0700 folder, and the candidate counts as missing.
  const auto report = testing::run_in_child({.as_nobody = true}, [&](const testing::ChildVoice& voice) {
    const auto channel = connect_local_agent(base::fixed_env(env));
    voice.say(channel ? std::string("connected") : channel.error());
    return 0;
  });
  ASSERT_EQ(report.exit_code, 0) << report.output;
  EXPECT_EQ(report.output, std::string(kAgentNotRunning) + "\n");
}

TEST(LocalLinkAnswerReader, AnswersAreReadStrictly) {
  // The expected errors are the base JSON reader's own messages, so read_local_answer must pass
  // them on unchanged.
  const auto reader_error = [](std::string_view text) { return base::read_json_as<Json>(text).error().message(); };
  std::string deep_ok, deep_too_far;
  // 128 levels of nesting are accepted, and one more is rejected.
  for (int i = 0; i < 128; ++i) deep_ok = "[" + deep_ok + "]";
  deep_too_far = "[" + deep_ok + "]";
  auto empty = base::read_json_as<Json>("").error();
  empty.column = 0;
  struct Case {
    const char* name;
    std::string text;
    // Each case holds either the parsed value or the exact error text.
    std::expected<Json, std::string> value;
  } cases[] = {
      {"a repeated key keeps its last value, nested too", R"({"a":1,"n":{"x":1,"x":[2]},"a":"last"})",
       Json{{"a", "last"}, {"n", {{"x", {2}}}}}},
      {"white space around one value", " \n[1, 2.0]\n ", Json{1, 2.0}},
      {"an empty text ends before the first column", "", std::unexpected(empty.message())},
      {"two values", "{} {}", std::unexpected(reader_error("{} {}"))},
      {"a fault on a later line", "[1,\n  x]", std::unexpected(reader_error("[1,\n  x]"))},
      {"nesting of 128 levels", deep_ok, base::read_json_as<Json>(deep_ok).value()},
      {"nesting of 129 levels", deep_too_far, std::unexpected(reader_error(deep_too_far))},
  };
  for (const auto& c : cases) {
    const auto got = read_local_answer(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.value.error()) << c.name;
    }
  }
  EXPECT_NE(reader_error("[1,\n  x]").find(" at line 2 column 3"), std::string::npos);
  EXPECT_NE(empty.message().find(" at line 1 column 0"), std::string::npos);
  EXPECT_TRUE(read_local_answer(deep_ok).has_value());
}

// The check happens while the request is built, so nothing is sent.
TEST(LocalLinkRequest, ParametersThatAreNotUtf8AreRefusedBeforeSending) {
  const auto request = build_local_request("list_files", {}, Json{{"name", std::string("\xff")}});
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "the request's parameters hold text that is not UTF-8");
}

TEST(LocalLinkOperations, EachOperationKnowsWhetherItCarriesTheLibrarysFolders) {
  using enum LocalFolderScope;
  using enum LocalMethod;
  struct Case {
    std::string_view name;
    // No row means the lookup fails. The "vault_" prefix, the capitalised "Folders" and the empty
    // name all miss, so the lookup matches whole names exactly and with case.
    std::optional<std::pair<LocalFolderScope, LocalMethod>> row;
  } cases[] = {
      {"folders", {{none, call}}},          {"get_file", {{library, call}}},    {"remove_missing", {{library, call}}},
      {"list_sources", {{library, call}}},  {"swap", {{library, call}}},        {"resync", {{none, call}}},
      {"integrity", {{none, call}}},        {"pair_peer", {{none, call}}},      {"vault_status", {{none, call}}},
      {"vault_restore", {{none, call}}},    {"import_run", {{library, run}}},   {"apply_rules", {{library, run}}},
      {"search_by_file", {{library, run}}}, {"vault_", std::nullopt},           {"Folders", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_local_operation(c.name);
    ASSERT_EQ(found.has_value(), c.row.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->name, c.name);
    EXPECT_EQ(found->folders, c.row->first) << c.name;
    EXPECT_EQ(found->method, c.row->second) << c.name;
  }
  // Every named row is found as itself.
  for (const auto& op : local_operations()) EXPECT_EQ(find_local_operation(op.name)->name, op.name);
}

using LocalLinkThreadDeathTest = LocalLinkConnectorTest;

// The link blocks its thread; on a task-pool thread that is a programming
// error, and the program ends rather than stall the pool.
TEST_F(LocalLinkThreadDeathTest, ATaskPoolThreadIsRefusedFatally) {
  // The threadsafe style runs the death statement in a freshly started process, which is needed
  // because the statement starts pool threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The posted task makes local_call run on the pool's thread, where it hits the fatal check;
  // shutdown lets the task run before the block ends.
  EXPECT_DEATH(
      {
        base::TaskPool pool(1);
        pool.post([] { (void)local_call("folders", {}, Json::object()); });
        pool.shutdown();
      },
      "local_call blocks its thread on the local agent link and must not run on a task-pool thread");
  // On a blocking-pool thread the same call runs and fails normally.
  base::BlockingPool blocking;
  std::promise<std::string> seen;
  auto answer = seen.get_future();
  test_support::ScopedEnv env;
  // A socket path that does not exist, so the call fails with kAgentNotRunning instead of blocking
  // on an agent.
  env.set("MORVANE_AGENT_SOCKET", (tmp() / "none").string());
  // The promise carries the outcome from the blocking-pool thread back to the test thread.
  blocking.post([&] {
    const auto result = local_call("folders", {}, Json::object());
    seen.set_value(result ? "answered" : result.error());
  });
  EXPECT_EQ(answer.get(), kAgentNotRunning);
}

}  // namespace
}  // namespace morvane::desktop

/*
 * Tests the local-agent commands by dispatching them by name through the same dispatcher the page
 * reaches, inside a temporary folder that holds a stub agent program, an agent data folder and the
 * desktop data folder, with a fake desktop supplying the environment and recording what it is
 * asked to open. The fixture constructor builds these folders, points the environment at them and
 * registers an AppState before any command runs. Tests steer the commands by inserting a managed
 * agent straight into the controller database and by writing or removing the published
 * management-console file. `call` turns each answer into the PageReply form the page sees.
 */
#include "morvane/desktop/commands/local_agent_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/bridge/invoke.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/local_agent/agent_program.h"
#include "morvane/desktop/local_agent/management_console.h"
#include "morvane/desktop/program/app_handle.h"
#include "morvane/desktop/state/app_state.h"
#include "commands/page_reply.h"
#include "support/fake_agent_program.h"
#include "support/fake_desktop.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::err;
using testing::ok;
using testing::PageReply;

class LocalAgentCommandsTest : public ::testing::Test {
 protected:
  // root_ is canonicalised so every path built from it is already resolved, which the console test
  // relies on when it compares the link file's folder with data_dir_.
  LocalAgentCommandsTest()
      : dir_(base::TempDir::create("local-agent-commands").value()),
        root_(fs::canonical(dir_.path())),
        desktop_(root_ / "fake-desktop"),
        agent_dir_(root_ / "agent"),
        data_dir_(root_ / "desktop"),
        app_(AppHandle::Setup{data_dir_, root_ / "share", [] {}}) {
    fs::create_directories(agent_dir_);
    fs::create_directories(data_dir_);
    program_ = root_ / "bin" / "morvane-agent";
    fs::create_directories(program_.parent_path());
    // Mode 0755 makes the stub runnable; a script that exits 0 is enough for status to report the
    // program as present.
    EXPECT_TRUE(base::atomic_write_file(program_, "#!/bin/sh\nexit 0\n", 0755));
    desktop_.env().set("MORVANE_AGENT_DATA_DIR", agent_dir_.string());
    desktop_.env().set(std::string(kAgentBinVariable), program_.string());
    AppStateInit init;
    init.data_dir = data_dir_;
    // Commands reach their state through app_, so it is registered here, before any test
    // dispatches a command.
    app_.state().manage(std::make_shared<AppState>(std::move(init)));
  }

  // Inserts one row with managed = 1; only agent_id varies, and the other columns are fixed values
  // no test reads back.
  void register_managed_agent(const std::string& id) {
    auto db = open_controller_db(data_dir_);
    ASSERT_TRUE(db) << db.error();
    auto insert = db->prepare(
        "INSERT INTO agents (agent_id, console_id, name, managed, endpoint, fingerprint, ca_cert_pem, "
        "client_cert_pem, key_path, created_at) VALUES (?1, 'console-1', 'Morvane on this computer', 1, "
        "'https://127.0.0.1:7443', 'ab', '', '', '/nowhere', 0)");
    ASSERT_TRUE(insert);
    insert->bind(1, id);
    ASSERT_TRUE(insert->run());
  }

  // The old file is always removed first, so nullopt means no published file at all; a value is
  // written with mode 0600.
  void publish(const std::optional<std::string>& file) {
    fs::remove(agent_dir_ / kManagementUiFile);
    if (file) {
      ASSERT_TRUE(base::atomic_write_file(agent_dir_ / kManagementUiFile, *file, 0600));
    }
  }

  // Fails the test if dispatch refuses the name. When no answer arrives, it returns a default
  // PageReply with status 0 and an empty body, which matches neither ok nor err.
  PageReply call(const std::string& name, const json& args = json::object()) {
    auto [channel, pending] = PendingAnswer::make(name);
    Invoke invoke{name, args, std::move(channel)};
    EXPECT_TRUE(dispatch_command(app_, invoke)) << name;
    const auto answer = pending.wait();
    if (!answer) return {};
    // A success keeps the body as raw JSON (200); a failure wraps the text as a JSON string (400),
    // mirroring page_reply.h.
    return answer->ok ? ok(answer->body) : err(answer->body);
  }

  base::TempDir dir_;
  fs::path root_;
  test_support::FakeDesktop desktop_;
  fs::path agent_dir_;
  fs::path data_dir_;
  fs::path program_;
  AppHandle app_;
};

// ordered_json keeps the key order available, problem, agentId, managementAddress, so the dump can
// be compared with the command's answer byte for byte; each absent value becomes null.
std::string status_text(bool available, const std::optional<std::string>& problem,
                        const std::optional<std::string>& agent_id, const std::optional<std::string>& address) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json status;
  status["available"] = available;
  status["problem"] = text_or_null(problem);
  status["agentId"] = text_or_null(agent_id);
  status["managementAddress"] = text_or_null(address);
  return status.dump();
}

TEST_F(LocalAgentCommandsTest, StatusReportsProgramManagedAgentAndAddressWithoutItsToken) {
  const std::string missing(kAgentNotIncludedText);
  struct Case {
    const char* name;
    bool program_present;
    bool managed;
    std::optional<std::string> file;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing registered or published", true, false, std::nullopt,
       status_text(true, std::nullopt, std::nullopt, std::nullopt)},
      {"cut at the first question mark", true, true, R"({"url":"http://127.0.0.1:4567/?token=abc?more"})",
       status_text(true, std::nullopt, "agent-1", "http://127.0.0.1:4567/")},
      {"an address without a query", true, true, R"({"url":"http://localhost:4567/console"})",
       status_text(true, std::nullopt, "agent-1", "http://localhost:4567/console")},
      {"url not a string", true, true, R"({"url":4567})", status_text(true, std::nullopt, "agent-1", std::nullopt)},
      {"program missing, the rest still read", false, true, R"({"url":"http://127.0.0.1:4567/?token=abc"})",
       status_text(false, missing, "agent-1", "http://127.0.0.1:4567/")},
  };
  // Registers agent-1 at most once, the first time a case asks for a managed agent.
  bool registered = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.managed && !registered) {
      register_managed_agent("agent-1");
      registered = true;
    }
    // An empty variable counts as a missing program. Status then carries the not-included text but
    // still reports the agent and the address.
    desktop_.env().set(std::string(kAgentBinVariable), c.program_present ? program_.string() : "");
    publish(c.file);
    EXPECT_EQ(call("local_agent_status"), ok(c.expected));
  }
}

TEST_F(LocalAgentCommandsTest, StatusFailsWhenTheRegistryCannotBeRead) {
  // A directory where the database file should be makes opening fail, and the command must answer
  // with that same error text.
  fs::create_directories(data_dir_ / "controller.sqlite");
  const auto opened = open_controller_db(data_dir_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(call("local_agent_status"), err(opened.error()));
}

TEST_F(LocalAgentCommandsTest, ConsoleOpensOnlyLoopbackAddressesAndNeverShowsTheToken) {
  const std::string refused(kConsoleNotPublishedText);
  struct Case {
    const char* name;
    std::optional<std::string> file;
  };
  // Each refusal gives the same not-published text: a missing file, a localhost host, https, a
  // missing port, a non-string url and a file that is not JSON.
  const Case refusals[] = {
      {"no file", std::nullopt},
      {"localhost", R"({"url":"http://localhost:4567/?token=abc"})"},
      {"https", R"({"url":"https://127.0.0.1:4567/?token=abc"})"},
      {"no port", R"({"url":"http://127.0.0.1"})"},
      {"url not a string", R"({"url":["http://127.0.0.1:4567/"]})"},
      {"not JSON", "http://127.0.0.1:4567/"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    publish(c.file);
    EXPECT_EQ(call("open_local_agent_console"), err(refused));
    // take_opened drains the recorded openings, so each case checks only its own call.
    EXPECT_TRUE(desktop_.take_opened().empty());
  }

  const std::string token = "9f86d081884c7d659a2feaa0c55ad015";
  const std::string url = "http://127.0.0.1:4567/?token=" + token;
  publish(R"({"url":")" + url + R"("})");
  EXPECT_EQ(call("open_local_agent_console"), ok("null"));
  const auto opened = desktop_.take_opened();
  ASSERT_EQ(opened.size(), 1u);
  // No argument handed to the opener may contain the token.
  for (const auto& argument : opened) EXPECT_EQ(argument.find(token), std::string::npos) << argument;
  // What the browser is given leads on to the whole address.
  const auto page = base::read_file(opened[0]);
  ASSERT_TRUE(page) << opened[0];
  // The file the opener received holds the full address, token included, right after `url=` and
  // just before a closing quote.
  EXPECT_NE(page->find("url=" + url + "\""), std::string::npos) << *page;
  EXPECT_EQ(fs::path(opened[0]).parent_path(), data_dir_ / kConsoleLinkFolder);
}

TEST_F(LocalAgentCommandsTest, FolderCommandWithoutAManagedAgentRunsNothing) {
  // The fake program records its arguments, so an empty record proves the command never ran it.
  testing::FakeAgentProgram fake(root_ / "fake");
  desktop_.env().set(std::string(kAgentBinVariable), fake.write("echo f-1").string());
  fs::create_directories(root_ / "pictures");
  // With no managed agent registered, adding a folder is refused before the program runs.
  EXPECT_EQ(call("add_local_agent_folder", {{"path", (root_ / "pictures").string()}, {"role", "reference"}}),
            err("the local agent is not installed"));
  EXPECT_TRUE(fake.arguments().empty());
}

}  // namespace
}  // namespace morvane::desktop

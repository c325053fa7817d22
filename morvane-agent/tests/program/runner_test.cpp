// The command runner: which data folder each command addresses, what each
// command asks of the service manager and of the running service's console,
// and the status report.
#include "morvane/agent/program/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "morvane/agent/console/service_client.h"
#include "morvane/base/files/file_util.h"
#include "program/recording_console.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::RecordingConsole;

// Reads arguments as the real program does. A refusal fails the test with the parser's standard
// error and returns a default Cli, so the caller can go on and report further failures.
Cli parsed(std::vector<std::string> args) {
  std::ostringstream out, err;
  auto result = parse_command_line("morvane-agent", args, out, err);
  EXPECT_TRUE(std::holds_alternative<Cli>(result)) << err.str();
  return std::holds_alternative<Cli>(result) ? std::get<Cli>(std::move(result)) : Cli{};
}

// A fixture over an agent state folder with a platform whose outputs, environment and retries are
// all under the test's control.
class RunnerTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    // The runner writes to these streams instead of the process's own, so the printed reports can
    // be compared exactly.
    platform_.out = &out_;
    platform_.err = &err_;
    // A fixed working folder; relative folder paths for local-add-folder are resolved against it
    // before they are sent.
    platform_.cwd = "/home/ann/work";
    // Three connection attempts with a 1 ms pause keep retries fast. The status table's count of 3
    // pings for a running service with a refusing console comes from this number.
    platform_.connect_attempts = 3;
    platform_.connect_pause = std::chrono::milliseconds(1);
    // Only HOME is set by default; cases that need other variables replace the environment.
    platform_.env = base::fixed_env({{"HOME", "/home/ann"}});
  }
  // Takes the full path a user's command takes: parse, then run_cli with the fixture's platform.
  AgentResult<void> run(std::vector<std::string> args) { return run_cli(parsed(std::move(args)), platform_); }

  std::ostringstream out_, err_;
  RunnerPlatform platform_;
};

TEST_F(RunnerTest, EachCommandAddressesItsDataFolder) {
  // With the data-folder variable set, each user-scoped command follows it.
  const std::map<std::string, std::string, std::less<>> with_var = {{"HOME", "/home/ann"},
                                                                    {"MORVANE_AGENT_DATA_DIR", "/srv/agent"}};
  // XDG_DATA_HOME is relative here, so it is ignored, and the user folder comes from HOME plus
  // .local/share/morvane-agent.
  const std::map<std::string, std::string, std::less<>> plain = {{"HOME", "/home/ann"},
                                                                 {"XDG_DATA_HOME", "relative/data"}};
  const std::string system = "/var/lib/morvane-agent";
  const std::string user = "/home/ann/.local/share/morvane-agent";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::string dir;
  } cases[] = {
      // --data-dir wins over the scope and the variable, exactly as given.
      {{"--data-dir", "/d/", "manage", "--system"}, with_var, "/d/"},
      {{"service", "install", "--data-dir", "rel"}, with_var, "rel"},
      // Machine-wide commands never follow a user's variable.
      {{"manage", "--system"}, with_var, system},
      {{"setup-ui", "--system"}, with_var, system},
      {{"setup", "--system"}, with_var, system},
      {{"service", "install"}, with_var, system},
      {{"service", "uninstall"}, with_var, system},
      // Everything else does.
      {{"manage"}, with_var, "/srv/agent"},
      {{"service", "install", "--user"}, with_var, "/srv/agent"},
      {{"service", "uninstall", "--user"}, with_var, "/srv/agent"},
      {{"__service-run"}, with_var, "/srv/agent"},
      {{"run"}, with_var, "/srv/agent"},
      {{"local-add-folder", "x"}, with_var, "/srv/agent"},
      {{"peer", "list"}, with_var, "/srv/agent"},
      // Without it, the user's folder (a relative XDG_DATA_HOME is ignored).
      {{"__service-run"}, plain, user},
      {{"service", "install", "--user"}, plain, user},
      {{"service", "install"}, plain, system},
  };
  // The environment is passed to the resolver directly, so these cases do not depend on
  // platform_.env.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_command_data_dir(parsed(c.args), base::fixed_env(c.env)), c.dir) << c.args.front();
  }
}

// run decides machine_wide by comparing its resolved folder with the system folder after
// normalising it: a trailing separator or a doubled separator still counts as a match, while a
// folder that only shares the prefix does not.
TEST_F(RunnerTest, RunServesWithTheMachineWideFlagOfItsFolder) {
  struct Served {
    std::filesystem::path dir;
    std::optional<std::string> listen;
    bool machine_wide = false;
  };
  std::vector<Served> served;
  // The serve hook only records its arguments, so no listener is opened.
  platform_.serve = [&](const std::filesystem::path& dir, std::optional<std::string> listen, bool machine_wide) {
    served.push_back({dir, listen, machine_wide});
    return AgentResult<void>{};
  };
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    bool machine_wide;
    std::optional<std::string> listen;
  } cases[] = {
      {{"--data-dir", "/var/lib/morvane-agent", "run"}, {}, true, std::nullopt},
      // A trailing separator names the same folder.
      {{"--data-dir", "/var/lib/morvane-agent/", "run", "--listen", "0.0.0.0:9000"}, {}, true, "0.0.0.0:9000"},
      {{"--data-dir", "/var/lib/morvane-agent-test", "run"}, {}, false, std::nullopt},
      {{"run"}, {{"MORVANE_AGENT_DATA_DIR", "/var/lib//morvane-agent"}}, true, std::nullopt},
      {{"run"}, {{"HOME", "/home/ann"}}, false, std::nullopt},
  };
  // The environment is replaced and the recording cleared for each case, so the check for exactly
  // one call applies to that case alone.
  for (const auto& c : cases) {
    platform_.env = base::fixed_env(c.env);
    served.clear();
    ASSERT_TRUE(run(c.args));
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].machine_wide, c.machine_wide) << served[0].dir;
    // The --listen value is passed through unchanged, and it is absent when the option was not
    // given.
    EXPECT_EQ(served[0].listen, c.listen);
  }
  // The serve sequence's failure is the command's.
  platform_.serve = [](const std::filesystem::path&, std::optional<std::string>, bool) -> AgentResult<void> {
    return fail(AgentError::other("listen on 0.0.0.0:7443").wrap("the agent could not serve"));
  };
  auto failed = run({"--data-dir", "/d", "run"});
  ASSERT_FALSE(failed);
  // full_text joins the outer message and the wrapped one with ": ", outer first.
  EXPECT_EQ(failed.error().full_text(), "the agent could not serve: listen on 0.0.0.0:7443");
}

// Install and uninstall go through the path check with the resolved folder. The internal
// service-run command goes to service_run instead, which is why only two path checks are recorded
// for three commands.
TEST_F(RunnerTest, ServiceCommandsReachTheServiceManagerWithTheResolvedFolder) {
  std::vector<std::pair<ServiceCommand, std::filesystem::path>> calls;
  platform_.check_service_paths = [&](const ServiceCommand& command, const std::filesystem::path& dir) {
    calls.emplace_back(command, dir);
    return AgentResult<void>{};
  };
  std::vector<std::filesystem::path> service_runs;
  platform_.service_run = [&](const std::filesystem::path& dir) {
    service_runs.push_back(dir);
    return AgentResult<void>{};
  };
  // Without --data-dir or --user, install is machine-wide and resolves to the system folder,
  // whatever the environment says.
  ASSERT_TRUE(run({"service", "install", "--service-user", "photos", "--restart"}));
  ASSERT_TRUE(run({"--data-dir", "/d", "service", "uninstall", "--user"}));
  ASSERT_TRUE(run({"--data-dir", "/d", "__service-run"}));
  ASSERT_EQ(calls.size(), 2u);
  const auto& install = std::get<ServiceInstallCommand>(calls[0].first);
  EXPECT_EQ(calls[0].second, "/var/lib/morvane-agent");
  EXPECT_FALSE(install.user);
  EXPECT_EQ(install.service_user, "photos");
  EXPECT_TRUE(install.restart);
  EXPECT_TRUE(std::get<ServiceUninstallCommand>(calls[1].first).user);
  EXPECT_EQ(calls[1].second, "/d");
  EXPECT_EQ(service_runs, std::vector<std::filesystem::path>{"/d"});
}

// The report combines the manager's installed and running flags with whether the published console
// answers. This decides the line printed, the hint, how many connection attempts are made, whether
// a browser is opened and whether the command fails.
TEST_F(RunnerTest, TheStatusReportTellsTheServicesStateFromTheManagerAndItsConsole) {
  // Answering serves the default replies, Refusing answers every request with 403, and Absent
  // publishes no console file.
  enum class Console { Answering, Refusing, Absent };
  struct Case {
    Console console;
    bool running;
    bool installed;
    bool per_user;
    bool open;
    bool browser_opens;
    std::string printed;  // after the banner
    std::size_t pings;    // connection attempts that reached the console
    bool fails;
    bool opened;
  };
  const std::string hint_user = "Run `morvane-agent setup-ui` to install and start it.\n";
  const std::string hint_system = "Run `morvane-agent setup-ui --system` to install and start it.\n";
  const std::string console_line = "Management console: {url}\n";
  // For example, a Refusing console with running set makes all three attempts and fails; with
  // running unset it makes one attempt, reports "installed, stopped" or "not installed", and picks
  // the hint by per_user.
  const Case cases[] = {
      {Console::Answering, true, true, true, false, false, "service: running\n" + console_line, 1, false, false},
      {Console::Answering, true, false, true, true, true, "service: running\n" + console_line, 1, false, true},
      {Console::Answering, false, true, true, true, false,
       "service: running, not as a background service\n" + console_line +
           "Could not open a browser; open the address above yourself.\n",
       1, false, true},
      {Console::Answering, false, false, false, false, false,
       "service: running, not as a background service\n" + console_line, 1, false, false},
      // A running service gets every attempt; a stopped one a single try.
      {Console::Refusing, true, true, true, true, true, "service: running, but its console is not answering\n", 3, true,
       false},
      {Console::Refusing, false, true, true, true, true, "service: installed, stopped\n" + hint_user, 1, false, false},
      {Console::Refusing, false, false, false, true, true, "service: not installed\n" + hint_system, 1, false, false},
      {Console::Absent, false, false, true, true, true, "service: not installed\n" + hint_user, 0, false, false},
      {Console::Absent, true, true, true, true, true, "service: running, but its console is not answering\n", 0, true,
       false},
  };
  for (const auto& c : cases) {
    // Clearing the folder removes the management-ui.json left by an earlier case, so an Absent
    // case really has no published console.
    std::filesystem::remove_all(data_dir());
    std::optional<RecordingConsole> console;
    if (c.console != Console::Absent) {
      // The optional is constructed in place, because RecordingConsole can be neither copied nor
      // moved.
      console.emplace(c.console == Console::Refusing);
      console->publish_in(data_dir());
    }
    std::optional<bool> asked_per_user;
    // Records which scope the manager is asked about, so the check can confirm it matches
    // per_user.
    platform_.query_service_state = [&](bool per_user) {
      asked_per_user = per_user;
      return ServiceState{.installed = c.installed, .running = c.running};
    };
    std::vector<std::string> opened;
    // The hook's return value says whether a browser opened; when it did not, the report asks the
    // user to open the address.
    platform_.open_browser = [&](const std::string& url) {
      opened.push_back(url);
      return c.browser_opens;
    };
    out_.str("");
    auto done = print_service_status(data_dir(), c.per_user, c.open, platform_);
    // Every report starts with the version banner. The placeholder appears only in cases with an
    // Answering console, so console is present when it is replaced.
    std::string expected = "Morvane Agent 1.1.5\n" + c.printed;
    if (const auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, console->url());
    EXPECT_EQ(out_.str(), expected);
    EXPECT_EQ(asked_per_user, c.per_user);
    EXPECT_EQ(done.has_value(), !c.fails) << c.printed;
    // The failure depends on the console: with no console file the text starts with
    // kConsoleNotPublished, and with a refusing console it starts with the 403 refusal.
    if (c.fails && !done) {
      const std::string text = done.error().full_text();
      EXPECT_TRUE(c.console == Console::Absent ? text.starts_with(std::string(kConsoleNotPublished))
                                               : text.starts_with("the service refused the request (403 Forbidden)"))
          << text;
    }
    // Pings count only the requests to the ping path. A case with no console must make none, since
    // there is no address to reach.
    EXPECT_EQ(console ? console->pings() : 0u, c.pings) << c.printed;
    // The browser is asked at most once, and always for the console's published address.
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
    if (!opened.empty()) {
      EXPECT_EQ(opened[0], console->url());
    }
  }
}

// A running service gets only the status report. A stopped one is installed through run_elevated
// with the same data folder, and a refused elevation ends the command before any report.
TEST_F(RunnerTest, SetupInstallsThroughTheElevatedRerunOnlyWhenTheServiceIsNotRunning) {
  // One answering console serves every case, so the status report after a successful install finds
  // it running.
  RecordingConsole console;
  console.publish_in(data_dir());
  struct Case {
    std::vector<std::string> args;
    bool running;
    bool elevation_fails;
    std::vector<std::string> elevated;  // empty: not asked
    bool system_scope;
  } cases[] = {
      {{"--data-dir", data_dir().string(), "setup"}, true, false, {}, false},
      {{"--data-dir", data_dir().string(), "setup"},
       false,
       false,
       {"--data-dir", data_dir().string(), "service", "install", "--restart", "--user"},
       false},
      {{"--data-dir", data_dir().string(), "setup", "--system"},
       false,
       false,
       {"--data-dir", data_dir().string(), "service", "install", "--restart"},
       true},
      {{"--data-dir", data_dir().string(), "setup", "--system"},
       false,
       true,
       {"--data-dir", data_dir().string(), "service", "install", "--restart"},
       true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> elevated;
    std::optional<bool> system_scope;
    // installed and running are set to the same value, so a stopped case is also not installed.
    platform_.query_service_state = [&](bool) { return ServiceState{.installed = c.running, .running = c.running}; };
    // The exact argument list and the scope flag are recorded; the failing case returns the
    // system's refusal unchanged.
    platform_.run_elevated = [&](std::span<const std::string> arguments, bool system) -> AgentResult<void> {
      elevated.assign(arguments.begin(), arguments.end());
      system_scope = system;
      if (c.elevation_fails) return fail(AgentError::other("the system did not get administrator approval, so nothing was changed"));
      return {};
    };
    platform_.open_browser = [](const std::string&) { return true; };
    out_.str("");
    auto done = run(c.args);
    // The elevated command repeats the global --data-dir and then runs "service install
    // --restart", adding --user unless --system was given; the scope flag follows --system.
    EXPECT_EQ(elevated, c.elevated);
    if (!c.elevated.empty()) {
      EXPECT_EQ(system_scope, c.system_scope);
    }
    if (c.elevation_fails) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().full_text(), "the system did not get administrator approval, so nothing was changed");
      EXPECT_EQ(out_.str(), "");  // no status report after a refused elevation
    } else {
      ASSERT_TRUE(done) << done.error().full_text();
      EXPECT_TRUE(out_.str().starts_with("Morvane Agent 1.1.5\nservice: running")) << out_.str();
    }
  }
}

// Each peer command must make one request to the running service, with the method, path and JSON
// body shown, carrying the session token from the published address.
TEST_F(RunnerTest, PeerCommandsSendTheirRequestsToTheRunningService) {
  RecordingConsole console;
  console.publish_in(data_dir());
  // Only these two routes get fixed answers; every other path gets the console's default
  // {"ok":true}.
  console.answer("/api/peers", R"({"peers":[{"agentId":"a1","folders":[]}],"count":1})");
  console.answer("/api/peer/folders", "{}");
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string body;
    std::string printed;
  } cases[] = {
      {{"peer", "pair", "host:7443", "123 456", "ab:cd"}, "POST", "/api/peer/pair",
       R"({"endpoint":"host:7443","fingerprint":"ab:cd","pairCode":"123 456"})", "{\n  \"ok\": true\n}\n"},
      {{"peer", "list"}, "GET", "/api/peers", "",
       "{\n  \"count\": 1,\n  \"peers\": [\n    {\n      \"agentId\": \"a1\",\n      \"folders\": []\n    }\n  ]\n}\n"},
      {{"peer", "folders"}, "GET", "/api/peer/folders", "", "{}\n"},
      {{"peer", "subscribe", "o1", "f1"}, "POST", "/api/peer/subscribe", R"({"folderId":"f1","ownerId":"o1"})",
       "{\n  \"ok\": true\n}\n"},
      {{"peer", "unsubscribe", "o1", "f1"}, "POST", "/api/peer/unsubscribe", R"({"folderId":"f1","ownerId":"o1"})",
       "{\n  \"ok\": true\n}\n"},
      {{"peer", "resync", "o1", "f\"1"}, "POST", "/api/peer/resync", R"({"folderId":"f\"1","ownerId":"o1"})",
       "{\n  \"ok\": true\n}\n"},
      {{"peer", "remove", "a1"}, "POST", "/api/peer/remove", R"({"agentId":"a1"})", "{\n  \"ok\": true\n}\n"},
      {{"peer", "set-endpoint", "a1", "10.0.0.2:7443"}, "POST", "/api/peer/endpoint",
       R"({"agentId":"a1","endpoint":"10.0.0.2:7443"})", "{\n  \"ok\": true\n}\n"},
      {{"peer", "sync"}, "POST", "/api/peer/sync", "{}", "{\n  \"ok\": true\n}\n"},
  };
  for (const auto& c : cases) {
    console.clear();
    // run_client is called directly because run_cli itself refuses peer commands, as the end of
    // this test shows.
    auto printed = run_client(parsed(c.args).command, data_dir(), platform_);
    ASSERT_TRUE(printed) << printed.error().full_text();
    // The answer is printed with two-space indentation and keys in alphabetical order: "count"
    // comes before "peers" even though the reply lists them the other way round.
    EXPECT_EQ(*printed, c.printed);
    // commands() leaves out the ping requests, so exactly one real request must remain.
    const auto sent = console.commands();
    ASSERT_EQ(sent.size(), 1u) << c.path;
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].path, c.path);
    // Request bodies also have sorted keys, and a quote inside an id is escaped, as the resync
    // case shows.
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].token, RecordingConsole::kToken);
  }
  // Until this build can pair, the command itself says so and sends nothing.
  console.clear();
  // The same command given through the full runner fails before any connection, and the console
  // records nothing, not even a ping.
  auto held = run({"--data-dir", data_dir().string(), "peer", "list"});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().full_text(), kPeerCommandsUnavailable);
  EXPECT_TRUE(console.requests().empty());
}

// The local commands print the service's answer compactly on one line. An answer whose shape is
// not the one expected is reported as an out-of-date service and prints nothing.
TEST_F(RunnerTest, LocalCommandsPrintTheServicesAnswerOnOneLine) {
  RecordingConsole console;
  console.publish_in(data_dir());
  struct Case {
    std::vector<std::string> args;
    std::string answer;  // of the route the command uses
    std::string path;
    std::string body;
    std::string printed;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      // The name is not sent: the running service names itself.
      {{"local-setup", "--name", "Study"}, R"({"pairCode":"1","agentId":"a"})", "/api/local-setup", "{}",
       "{\"agentId\":\"a\",\"pairCode\":\"1\"}\n", ""},
      // A relative path is taken against the caller's folder before it is sent.
      {{"local-add-folder", "photos/2024"}, R"({"folderId":"f-1"})", "/api/folder/add",
       R"({"path":"/home/ann/work/photos/2024"})", "f-1\n", ""},
      {{"local-add-folder", "/srv/p"}, R"({"folderId":5})", "/api/folder/add", R"({"path":"/srv/p"})", "",
       "the local agent service is out of date; restart Morvane to update it"},
      {{"local-add-folder", "/srv/p"}, R"([])", "/api/folder/add", R"({"path":"/srv/p"})", "",
       "the local agent service is out of date; restart Morvane to update it"},
  };
  for (const auto& c : cases) {
    console.clear();
    // The answer is set before each run, so the route returns this case's reply.
    console.answer(c.path, c.answer);
    out_.str("");
    // The fixture's folder is given explicitly, so the console file published there is found
    // whatever the environment holds.
    std::vector<std::string> args = {"--data-dir", data_dir().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto done = run(args);
    const auto sent = console.commands();
    // Exactly one request besides pings is sent, including for the cases that fail.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].body, c.body);
    // A folderId that is not a string, or a top-level array, must fail with the out-of-date
    // message and leave standard output empty.
    if (c.printed.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().full_text(), c.error);
      EXPECT_EQ(out_.str(), "");
    } else {
      ASSERT_TRUE(done) << done.error().full_text();
      EXPECT_EQ(out_.str(), c.printed);
    }
  }
}

}  // namespace
}  // namespace morvane::agent

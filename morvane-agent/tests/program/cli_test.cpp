// The command line: every way of calling the program, read into the typed
// command or answered with help, the version or a usage error, each with its
// exit status and stream.
#include "morvane/agent/program/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace morvane::agent {
namespace {

// An absent optional prints as "-", so every field of the one-line record always has a value and a
// missing option can be told apart from an empty one.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
// The path form goes through string(), so the path's bytes reach the record as they were given;
// the last case of the read table depends on this, where a data folder that is not valid UTF-8
// must still match.
std::string opt(const std::optional<std::filesystem::path>& v) { return v ? v->string() : "-"; }

// The record in one line, so a table can state it.
std::string describe(const Cli& cli) {
  // Each alternative of the command variant is matched by its decayed type, and only that branch
  // is compiled for it. Booleans go through std::to_string and show as 0 or 1: a
  // ServiceInstallCommand with user set and restart unset gives "user=1 ... restart=0".
  std::string command = std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RunCommand>) return "run listen=" + opt(c.listen);
        if constexpr (std::is_same_v<T, ServiceInstallCommand>) {
          // The service user is plain text with no optional, so it always prints; with no
          // --service-user option the table expects "morvane-agent" here.
          return "service install user=" + std::to_string(c.user) + " service_user=" + c.service_user +
                 " executable=" + opt(c.executable) + " restart=" + std::to_string(c.restart);
        }
        if constexpr (std::is_same_v<T, ServiceUninstallCommand>) return "service uninstall user=" + std::to_string(c.user);
        if constexpr (std::is_same_v<T, SetupUiCommand>) {
          // setup-ui and manage carry the same two flags, so their records differ only in the
          // leading word.
          return "setup-ui no_open=" + std::to_string(c.no_open) + " system=" + std::to_string(c.system);
        }
        if constexpr (std::is_same_v<T, ManageCommand>) {
          return "manage no_open=" + std::to_string(c.no_open) + " system=" + std::to_string(c.system);
        }
        if constexpr (std::is_same_v<T, SetupCommand>) return "setup system=" + std::to_string(c.system);
        if constexpr (std::is_same_v<T, LocalSetupCommand>) return "local-setup name=" + opt(c.name);
        // The folder path is written without quoting, so a path with spaces such as "my photos"
        // shows as it was typed.
        if constexpr (std::is_same_v<T, LocalAddFolderCommand>) return "local-add-folder path=" + c.path;
        if constexpr (std::is_same_v<T, PeerCommand>) {
          // Each peer argument is put in brackets, so an argument with spaces stays one visible
          // item. A subcommand with no arguments ends right after its word, as in "peer list",
          // with no trailing space.
          std::string text = "peer " + c.command;
          for (const auto& a : c.arguments) text += " [" + a + "]";
          return text;
        }
        // The internal service-run command has no fields, so its record is just its word.
        if constexpr (std::is_same_v<T, ServiceRunCommand>) return "__service-run";
      },
      cli.command);
  // The global options come first and the command's text follows, so a record can be compared with
  // one string: with neither option set, a bare run reads "data_dir=- error_file=- run listen=-".
  return "data_dir=" + opt(cli.data_dir) + " error_file=" + opt(cli.error_file) + " " + command;
}

// One call's outcome, flattened so a table row can compare status, record and both streams at
// once.
struct Parsed {
  int status = -1;  // -1: a command to run
  // Set only when the parser returned a command; empty when it answered with a status.
  std::string record;
  // Both streams are always kept, so a case can require silence on the stream it does not use.
  std::string out;
  std::string err;
};

// The program name is fixed here, so every expected usage line in the tables starts with "Usage:
// morvane-agent".
Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  auto parsed = parse_command_line("morvane-agent", args, out, err);
  // The streams are read before the variant is looked at, so help and error text are kept
  // whichever alternative came back.
  Parsed result{.status = -1, .record = {}, .out = out.str(), .err = err.str()};
  // An int means the parser has already answered (help, version or a refusal) and there is no
  // command to run; otherwise the variant holds a Cli and is described.
  if (const int* status = std::get_if<int>(&parsed)) result.status = *status;
  else result.record = describe(std::get<Cli>(parsed));
  return result;
}

// Every accepted form, including global options placed before, between or after the subcommand
// words, must give a command with no exit status and no output on either stream.
TEST(AgentCommandLine, ReadsEveryCommandIntoItsRecord) {
  // The prefix for cases with no global options; its trailing space joins the command's text.
  const std::string none = "data_dir=- error_file=- ";
  struct Case {
    std::vector<std::string> args;
    std::string record;
  } cases[] = {
      {{"run"}, none + "run listen=-"},
      {{"run", "--listen", "0.0.0.0:9000"}, none + "run listen=0.0.0.0:9000"},
      {{"run", "--listen=[::1]:7443", "--data-dir", "/d"}, "data_dir=/d error_file=- run listen=[::1]:7443"},
      {{"service", "install"},
       none + "service install user=0 service_user=morvane-agent executable=- restart=0"},
      {{"service", "install", "--user", "--restart"},
       none + "service install user=1 service_user=morvane-agent executable=- restart=1"},
      {{"service", "install", "--service-user", "photos", "--executable", "/opt/m/morvane-agent"},
       none + "service install user=0 service_user=photos executable=/opt/m/morvane-agent restart=0"},
      // Global options after the subcommand words mean the same as before them.
      {{"service", "install", "--data-dir", "/d", "--error-file", "/e"},
       "data_dir=/d error_file=/e service install user=0 service_user=morvane-agent executable=- restart=0"},
      {{"--data-dir", "/d", "--error-file", "/e", "service", "install"},
       "data_dir=/d error_file=/e service install user=0 service_user=morvane-agent executable=- restart=0"},
      {{"--data-dir", "/d", "service", "--error-file", "/e", "uninstall"},
       "data_dir=/d error_file=/e service uninstall user=0"},
      {{"service", "uninstall", "--user"}, none + "service uninstall user=1"},
      {{"setup-ui"}, none + "setup-ui no_open=0 system=0"},
      {{"setup-ui", "--no-open", "--system"}, none + "setup-ui no_open=1 system=1"},
      {{"manage", "--system"}, none + "manage no_open=0 system=1"},
      {{"manage", "--no-open"}, none + "manage no_open=1 system=0"},
      {{"setup"}, none + "setup system=0"},
      {{"setup", "--system"}, none + "setup system=1"},
      {{"local-setup"}, none + "local-setup name=-"},
      {{"local-setup", "--name", "Study PC"}, none + "local-setup name=Study PC"},
      {{"local-add-folder", "my photos"}, none + "local-add-folder path=my photos"},
      {{"local-add-folder", "--data-dir", "/d", "../x"}, "data_dir=/d error_file=- local-add-folder path=../x"},
      {{"peer", "pair", "h:7443", "123456", "ab:cd"}, none + "peer pair [h:7443] [123456] [ab:cd]"},
      {{"peer", "list"}, none + "peer list"},
      {{"peer", "folders"}, none + "peer folders"},
      {{"peer", "subscribe", "o1", "f1"}, none + "peer subscribe [o1] [f1]"},
      {{"peer", "unsubscribe", "o1", "f1"}, none + "peer unsubscribe [o1] [f1]"},
      {{"peer", "resync", "o1", "f1"}, none + "peer resync [o1] [f1]"},
      {{"peer", "remove", "a1"}, none + "peer remove [a1]"},
      {{"peer", "set-endpoint", "a1", "h:1"}, none + "peer set-endpoint [a1] [h:1]"},
      {{"peer", "sync"}, none + "peer sync"},
      {{"__service-run"}, none + "__service-run"},
      // Path values are bytes; only text values must be valid UTF-8.
      {{"--data-dir", "/d\xff", "__service-run"}, "data_dir=/d\xff error_file=- __service-run"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    // On failure the message shows the first word and whatever the parser wrote to standard error,
    // which names the rejected argument.
    EXPECT_EQ(parsed.status, -1) << c.args.front() << ": " << parsed.err;
    EXPECT_EQ(parsed.record, c.record);
    // A command that is read successfully prints nothing; only help, the version and refusals
    // write.
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "");
  }
}

// Each refusal must exit with status 2, print nothing on standard output, start standard error
// with the expected first line and show the usage of the subcommand that was reached.
TEST(AgentCommandLine, RefusesWhatTheGrammarDoesNotHoldWithStatusTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // of standard error
    std::string usage;
  } cases[] = {
      {{"--data-dir", "/d"}, "error: A subcommand is required", "Usage: morvane-agent [OPTIONS] SUBCOMMAND"},
      {{"bogus"}, "error: unrecognized subcommand 'bogus'", "Usage: morvane-agent [OPTIONS] SUBCOMMAND"},
      {{"--verbose", "run"}, "error: The following argument was not expected: --verbose",
       "Usage: morvane-agent run [OPTIONS]"},
      {{"service", "--version"}, "error: unexpected argument '--version'",
       "Usage: morvane-agent service [OPTIONS] SUBCOMMAND"},
      {{"service", "uninstall", "--service-user", "x"}, "error: The following arguments were not expected: x --service-user",
       "Usage: morvane-agent service uninstall [OPTIONS]"},
      {{"peer", "pair", "h:7443", "123456"}, "error: FINGERPRINT is required",
       "Usage: morvane-agent peer pair [OPTIONS] ENDPOINT PAIR_CODE FINGERPRINT"},
      {{"peer", "set-endpoint", "a", "b", "c"}, "error: The following argument was not expected: c",
       "Usage: morvane-agent peer set-endpoint [OPTIONS] AGENT_ID ENDPOINT"},
      {{"local-add-folder"}, "error: PATH is required", "Usage: morvane-agent local-add-folder [OPTIONS] PATH"},
      {{"__service-run", "x"}, "error: The following argument was not expected: x",
       "Usage: morvane-agent __service-run [OPTIONS]"},
      {{"run", "--listen"}, "error: --listen: 1 required LISTEN missing", "Usage: morvane-agent run [OPTIONS]"},
      {{"--data-dir"}, "error: --data-dir: 1 required DATA_DIR missing", "Usage: morvane-agent [OPTIONS] SUBCOMMAND"},
      {{"local-add-folder", "ph\xffotos"}, "error: invalid UTF-8 was found in a value: ph\xEF\xBF\xBDotos",
       "Usage: morvane-agent local-add-folder [OPTIONS] PATH"},
      {{"run", "--listen", "\xc3"}, "error: invalid UTF-8 was found in a value: \xEF\xBF\xBD",
       "Usage: morvane-agent run [OPTIONS]"},
      {{"help", "nope"}, "error: the subcommand 'nope' wasn't recognized", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    // Each message is labelled by its expected first line, because several cases begin with the
    // same word.
    EXPECT_EQ(parsed.status, 2) << c.first_line;
    EXPECT_EQ(parsed.out, "") << c.first_line;
    // Only the first line is compared. If standard error has no newline, find gives npos and
    // substr keeps the whole text.
    EXPECT_EQ(parsed.err.substr(0, parsed.err.find('\n')), c.first_line);
    // The usage line may appear anywhere after the first line. The help case has an empty usage,
    // and find of an empty string returns 0, so that case only checks the first line.
    EXPECT_NE(parsed.err.find(c.usage), std::string::npos) << parsed.err;
  }
}

// Help and version requests succeed with status 0 on standard output. A bare group (no words, or
// just service or peer) prints its help to standard error with status 2, as a refusal.
TEST(AgentCommandLine, HelpAndVersionAnswerOnTheirStreamsWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_out;  // else on standard error
    // Substrings that must appear in the chosen stream, and ones that must not. The top-level help
    // must not list run, the local commands, the internal service-run command or --error-file,
    // although the read table shows that all of them are accepted.
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  } cases[] = {
      {{"--version"}, 0, true, {"morvane-agent 1.1.5\n"}, {}},
      {{"-V"}, 0, true, {"morvane-agent 1.1.5\n"}, {}},
      // No words at all: the program's help, as a refusal.
      {{},
       2,
       false,
       {"Morvane remote catalog agent", "Usage: morvane-agent [OPTIONS] SUBCOMMAND", "service ", "setup-ui ", "manage ",
        "setup ", "peer ", "help ", "--data-dir DATA_DIR"},
       {"run ", "local-setup", "local-add-folder", "__service-run", "--error-file"}},
      {{"--help"},
       0,
       true,
       {"Morvane remote catalog agent", "-V,--version", "-h,--help",
        "--data-dir DATA_DIR         Agent state directory (catalog.sqlite, agent.sqlite, thumbnails and certificates)",
        "service                     Install or remove the native background service",
        "setup-ui                    Open the setup page: the agent's name and thumbnail format, and installing or "
        "removing the background service. The page is served until this command ends",
        "manage                      Print the address of the management console the running service hosts, and open it",
        "setup                       Install/start the background service and open its management console",
        "peer                        Pair with other agents and choose which of their folders to keep a copy of (through "
        "the running service)"},
       {"run ", "local-setup", "local-add-folder", "__service-run", "--error-file"}},
      {{"service"},
       2,
       false,
       {"Usage: morvane-agent service [OPTIONS] SUBCOMMAND",
        "install                     Register and start the agent at system boot. Run as root\n",
        "uninstall                   Stop and unregister the service without deleting its catalog or credentials",
        "help "},
       {}},
      {{"peer"}, 2, false, {"Usage: morvane-agent peer [OPTIONS] SUBCOMMAND", "set-endpoint ", "sync "}, {}},
      {{"service", "install", "-h"},
       0,
       true,
       {"Register and start the agent at system boot. Run as root\n",
        "--user                      Run the agent for the current user with its state in the user's data folder",
        "--service-user SERVICE_USER=morvane-agent",
        "Linux account used by the system service; it is created when absent", "--data-dir DATA_DIR"},
       {"--executable", "--restart", "--error-file", "With --user"}},
      {{"service", "install", "--help"},
       0,
       true,
       {"Register and start the agent at system boot. Run as root.\n\nWith --user the agent runs for the current user "
        "instead: a systemd user service started at login (XDG autostart where systemd is unavailable), using the "
        "user's agent state and needing no root.\n"},
       {"--executable", "--restart"}},
      {{"run", "--help"},
       0,
       true,
       {"Run the TLS gRPC listener and periodic scanner",
        "--listen LISTEN             Override and persist the configured listen address"},
       {}},
      {{"setup-ui", "--help"},
       0,
       true,
       {"--no-open                   Print the address instead of opening a browser",
        "--system                    Manage the system-wide service's agent instead of the current user's"},
       {}},
      {{"manage", "-h"},
       0,
       true,
       {"--no-open                   Print the address instead of opening a browser",
        "--system                    Use the system-wide service's agent instead of the current user's"},
       {}},
      {{"setup", "-h"},
       0,
       true,
       {"--system                    Manage the system-wide service's agent instead of the current user's (run as "
        "root/admin to also install the service)"},
       {}},
      {{"local-setup", "-h"}, 0, true, {"Prepare this computer's agent for the console", "--name NAME"}, {}},
      {{"local-add-folder", "-h"}, 0, true, {"Publish a folder for the console on this computer", "PATH"}, {}},
      {{"__service-run", "-h"}, 0, true, {"Usage: morvane-agent __service-run [OPTIONS]"}, {}},
      {{"help", "peer"},
       0,
       true,
       {"Usage: morvane-agent peer [OPTIONS] SUBCOMMAND",
        "pair                        Pair with another agent, using a pair code it created",
        "list                        The paired agents and the folders copied from them",
        "folders                     The folders the paired agents can give",
        "subscribe                   Keep a copy of a folder of another agent",
        "unsubscribe                 Stop keeping a copy of a folder, and drop the copy",
        "resync                      Drop the copy of a folder and read it again from the start",
        "remove                      Forget a paired agent",
        "set-endpoint                Change how a paired agent is reached (host:port), when its address changed. The "
        "agent answering there must be the same agent (its certificate is checked)",
        "sync                        Bring every copy up to date now"},
       {}},
      {{"peer", "help", "pair"},
       0,
       true,
       {"Usage: morvane-agent peer pair [OPTIONS] ENDPOINT PAIR_CODE FINGERPRINT", "ENDPOINT", "PAIR_CODE",
        "FINGERPRINT"},
       {}},
      {{"help", "service", "uninstall"}, 0, true, {"Usage: morvane-agent service uninstall [OPTIONS]", "--user"}, {}},
      {{"help"}, 0, true, {"Usage: morvane-agent [OPTIONS] SUBCOMMAND", "manage "}, {"__service-run"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    // A label of the first one or two words, or "(no words)" when the argument list is empty,
    // because front() would not be valid then.
    const std::string label = c.args.empty() ? "(no words)" : c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(parsed.status, c.status) << label;
    // The stream under test is picked by on_out, and the other stream must stay empty, so an
    // answer on the wrong stream fails both checks.
    const std::string& shown = c.on_out ? parsed.out : parsed.err;
    EXPECT_EQ(c.on_out ? parsed.err : parsed.out, "") << label;
    // A missing substring reports the whole stream, so the difference can be seen directly.
    for (const auto& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << label << " lacks " << text << "\n" << shown;
    for (const auto& text : c.hidden) EXPECT_EQ(shown.find(text), std::string::npos) << label << " shows " << text;
  }
}

// The usage line uses the name the caller passes, not a fixed one, so a renamed or copied binary
// names itself.
TEST(AgentCommandLine, TheUsageLineNamesTheProgramAsItWasStarted) {
  std::ostringstream out, err;
  const std::vector<std::string> args = {"peer"};
  // std::get<int> throws if the parser returned a command instead, so this line also requires the
  // bare peer group to be refused with status 2.
  EXPECT_EQ(std::get<int>(parse_command_line("agent-copy", args, out, err)), 2);
  EXPECT_NE(err.str().find("Usage: agent-copy peer [OPTIONS] SUBCOMMAND"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace morvane::agent

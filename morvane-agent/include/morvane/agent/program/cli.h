// The agent's command line: the grammar (every command word, option, value
// name, default, visibility and help text) and the typed command it yields.
//
// Other programs start the agent with a chosen subcommand (the desktop with
// `local-setup` and `local-add-folder`, the elevated re-run with
// `--error-file`), so the words and positions here are an interface.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/agent/program/agent_version.h"
#include "morvane/agent/program/service.h"

namespace CLI {
class App;
}

namespace morvane::agent {

inline constexpr std::string_view kAgentProgramName = "morvane-agent";

struct RunCommand {
  std::optional<std::string> listen;
  friend bool operator==(const RunCommand&, const RunCommand&) = default;
};
struct SetupUiCommand {
  bool no_open = false;
  bool system = false;
  friend bool operator==(const SetupUiCommand&, const SetupUiCommand&) = default;
};
struct ManageCommand {
  bool no_open = false;
  bool system = false;
  friend bool operator==(const ManageCommand&, const ManageCommand&) = default;
};
struct SetupCommand {
  bool system = false;
  friend bool operator==(const SetupCommand&, const SetupCommand&) = default;
};
struct LocalSetupCommand {
  std::optional<std::string> name;
  friend bool operator==(const LocalSetupCommand&, const LocalSetupCommand&) = default;
};
struct LocalAddFolderCommand {
  std::string path;  // text as typed; made absolute by the client
  friend bool operator==(const LocalAddFolderCommand&, const LocalAddFolderCommand&) = default;
};
// One `peer` subcommand: its word ("pair", "set-endpoint", ...) and its
// positional values in the grammar's order.
struct PeerCommand {
  std::string command;
  std::vector<std::string> arguments;
  friend bool operator==(const PeerCommand&, const PeerCommand&) = default;
};
struct ServiceRunCommand {
  friend bool operator==(const ServiceRunCommand&, const ServiceRunCommand&) = default;
};

using AgentCommand = std::variant<RunCommand, ServiceInstallCommand, ServiceUninstallCommand, SetupUiCommand,
                                  ManageCommand, SetupCommand, LocalSetupCommand, LocalAddFolderCommand, PeerCommand,
                                  ServiceRunCommand>;

struct Cli {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> error_file;
  AgentCommand command;
};

// The command definition: program, global options and the subcommand tree.
// `program_name` is what the usage line calls the program (the file name it
// was started under).
std::unique_ptr<CLI::App> agent_cli_command(std::string_view program_name = kAgentProgramName);

// Either the command to run, or the exit status of a command line that was
// answered already (help and version: 0; refused: 2).
using ParsedCommandLine = std::variant<Cli, int>;

// Matches `args` (without the program's own path) against the grammar.
// Help and the version go to `out`; a refused command line, and the help of a
// command that needs a subcommand and got no words at all, go to `err`.
ParsedCommandLine parse_command_line(std::string_view program_name, std::span<const std::string> args,
                                     std::ostream& out, std::ostream& err);

}  // namespace morvane::agent

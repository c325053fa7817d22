// The command runner: resolves the agent's data folder once, carries out the
// subcommand of a parsed command line, and reports a failure the one way
// every caller relies on: "error: " and the message on standard error, the
// same text in the --error-file file when one was named, and exit status 1.
//
// Everything that reaches beyond this process (the serve sequence, the
// service manager, the browser) comes through RunnerPlatform: the program's
// main wires the real ones, tests run the real runner against stand-ins and
// a console on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/program/cli.h"
#include "morvane/agent/program/service.h"
#include "morvane/base/files/data_dirs.h"
#include "morvane/base/process/env.h"

namespace morvane::agent {

struct RunnerPlatform {
  // `run`: open the state in the folder and serve until stopped.
  std::function<AgentResult<void>(const std::filesystem::path& data_dir, std::optional<std::string> listen,
                                  bool machine_wide)>
      serve;
  // `__service-run`.
  std::function<AgentResult<void>(const std::filesystem::path& data_dir)> service_run;
  std::function<AgentResult<void>(const ServiceCommand& command, const std::filesystem::path& data_dir)>
      check_service_paths;
  std::function<ServiceState(bool per_user)> query_service_state;
  std::function<AgentResult<void>(std::span<const std::string> arguments, bool system_scope)> run_elevated;
  // `setup-ui`; empty while this build has no setup page.
  std::function<AgentResult<void>(const std::filesystem::path& data_dir, bool per_user, bool open_browser)>
      run_setup_ui;
  // Opens an address in the user's browser; false when that failed.
  std::function<bool(const std::string& url)> open_browser;
  // Called once the command is known and before it runs, while the process
  // has no other thread: `run` and `__service-run` block their stop signals
  // here so that every later thread inherits the mask.
  std::function<void(const AgentCommand& command)> prepare_signals;

  base::EnvLookup env = base::process_env();
  // Where relative paths typed on the command line are taken from.
  std::filesystem::path cwd;
  std::ostream* out = nullptr;  // std::cout when null
  std::ostream* err = nullptr;  // std::cerr when null
  // How often, and how far apart, a running service's console is tried.
  std::uint32_t connect_attempts = 100;
  std::chrono::milliseconds connect_pause{100};
};

inline constexpr std::string_view kSetupPageUnavailable =
    "the setup page is not part of this build of the agent yet; use `morvane-agent service install` instead";
inline constexpr std::string_view kPeerCommandsUnavailable =
    "peer commands are not part of this build of the agent yet: it cannot pair with other agents";

// Whether the command addresses the machine-wide agent: `service install`
// and `service uninstall` without --user; `setup-ui`, `manage` and `setup`
// with --system.
bool is_system_scoped(const AgentCommand& command);

// --data-dir as given; else the machine-wide folder for a system-scoped
// command; else MORVANE_AGENT_DATA_DIR; else the user's folder.
std::filesystem::path resolve_command_data_dir(const Cli& cli, const base::EnvLookup& env);

// Carries out the command; what it prints goes to the platform's streams.
AgentResult<void> run_cli(const Cli& cli, const RunnerPlatform& platform);

// The answer of a client command (local-setup, local-add-folder, peer) as it
// is printed; used by run_cli, which holds back peer commands for now.
AgentResult<std::string> run_client(const AgentCommand& command, const std::filesystem::path& data_dir,
                                    const RunnerPlatform& platform);

// `manage` and the end of `setup`: the banner, the service's state and the
// console address (opened in the browser when asked).
AgentResult<void> print_service_status(const std::filesystem::path& data_dir, bool per_user, bool open_browser,
                                       const RunnerPlatform& platform);

// `service install --restart` of this program for the folder, elevated for
// the machine-wide agent, directly for the user's.
AgentResult<void> install_service_elevated(const std::filesystem::path& data_dir, bool per_user,
                                           const RunnerPlatform& platform);

// "error: <message>: <cause>..." and a line break on `err`, then the same
// text without "error: " and without a line break into `error_file` (never
// through a link; a failure to write it is ignored).
void report_failure(const AgentError& error, const std::optional<std::filesystem::path>& error_file,
                    std::ostream& err);

// The whole program after main's signal set-up: parse, run, report. Returns
// the exit status.
int agent_main(std::string_view program_name, std::span<const std::string> args, const RunnerPlatform& platform);

}  // namespace morvane::agent

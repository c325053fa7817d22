// The command runner behind morvane-agent's command line.
#include "morvane/agent/program/runner.h"

#include <iostream>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "morvane/agent/console/service_client.h"

namespace morvane::agent {

namespace {

// Overloaded merges the lambdas into one visitor for std::visit; the deduction guide lets
// Overloaded{...} take its base types from the lambdas given.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A null stream pointer falls back to the standard stream, so a platform redirects output just by
// setting out or err.
std::ostream& out_of(const RunnerPlatform& platform) { return platform.out ? *platform.out : std::cout; }
std::ostream& err_of(const RunnerPlatform& platform) { return platform.err ? *platform.err : std::cerr; }

ClientCommandContext client_context(const std::filesystem::path& data_dir, const RunnerPlatform& platform) {
  return ClientCommandContext{.data_dir = data_dir,
                              .cwd = platform.cwd,
                              .attempts = platform.connect_attempts,
                              .pause = platform.connect_pause};
}

}  // namespace

// Install and uninstall are machine-wide unless their user flag is set; setup-ui, manage and setup
// only when their system flag is set. The generic lambda answers false for every other
// alternative, so any command it catches runs in user scope.
bool is_system_scoped(const AgentCommand& command) {
  return std::visit(Overloaded{
                        [](const ServiceInstallCommand& c) { return !c.user; },
                        [](const ServiceUninstallCommand& c) { return !c.user; },
                        [](const SetupUiCommand& c) { return c.system; },
                        [](const ManageCommand& c) { return c.system; },
                        [](const SetupCommand& c) { return c.system; },
                        [](const auto&) { return false; },
                    },
                    command);
}

// The scope only chooses which default data folder resolve_agent_data_dir is asked for;
// cli.data_dir is passed along with it.
std::filesystem::path resolve_command_data_dir(const Cli& cli, const base::EnvLookup& env) {
  return base::resolve_agent_data_dir(cli.data_dir,
                                      is_system_scoped(cli.command) ? base::AgentScope::System : base::AgentScope::User,
                                      env);
}

// Turns three commands into word lists for the running service; a PeerCommand with command "list"
// and arguments {"a"} becomes {"peer", "list", "a"}. Any other command fails before a connection
// is tried.
AgentResult<std::string> run_client(const AgentCommand& command, const std::filesystem::path& data_dir,
                                    const RunnerPlatform& platform) {
  std::vector<std::string> words;
  if (std::holds_alternative<LocalSetupCommand>(command)) {
    // The name is not sent: the running service names itself.
    words = {"local-setup"};
  } else if (const auto* add = std::get_if<LocalAddFolderCommand>(&command)) {
    words = {"local-add-folder", add->path};
  } else if (const auto* peer = std::get_if<PeerCommand>(&command)) {
    words = {"peer", peer->command};
    words.insert(words.end(), peer->arguments.begin(), peer->arguments.end());
  } else {
    return fail(AgentError::other("not a command of the running service"));
  }
  return run_client_command(words, client_context(data_dir, platform));
}

AgentResult<void> print_service_status(const std::filesystem::path& data_dir, bool per_user, bool open_browser,
                                       const RunnerPlatform& platform) {
  std::ostream& out = out_of(platform);
  // Without a query hook the state is a default ServiceState.
  const ServiceState state = platform.query_service_state ? platform.query_service_state(per_user) : ServiceState{};
  out << "Morvane Agent " << kAgentVersion << "\n";
  // A stopped service publishes nothing worth waiting for.
  auto client = connect_to_service(data_dir, state.running ? platform.connect_attempts : 1, platform.connect_pause);
  std::string_view text;
  // A console that answers while the service is not reported running belongs to an agent started
  // some other way.
  if (client) {
    text = state.running ? "running" : "running, not as a background service";
  } else if (state.running) {
    text = "running, but its console is not answering";
  } else {
    text = state.installed ? "installed, stopped" : "not installed";
  }
  out << "service: " << text << "\n";
  if (!client) {
    // Only a running service that does not answer is an error; a stopped or missing one is
    // reported with a hint and the call succeeds.
    if (state.running) return std::unexpected(client.error());
    out << "Run `morvane-agent setup-ui" << (per_user ? "" : " --system") << "` to install and start it.\n";
    return {};
  }
  out << "Management console: " << client->url << "\n";
  // A missing open_browser hook and one that returns false both print the fallback message;
  // nothing is tried when open_browser is false.
  if (open_browser && !(platform.open_browser && platform.open_browser(client->url))) {
    out << "Could not open a browser; open the address above yourself.\n";
  }
  out.flush();
  return {};
}

AgentResult<void> install_service_elevated(const std::filesystem::path& data_dir, bool per_user,
                                           const RunnerPlatform& platform) {
  // The elevated process runs this program again, e.g. "--data-dir <dir> service install --restart
  // --user" for a per-user install; run_elevated's second argument is true only for the
  // machine-wide case.
  std::vector<std::string> arguments = {"--data-dir", data_dir.string(), "service", "install", "--restart"};
  if (per_user) arguments.emplace_back("--user");
  if (!platform.run_elevated) return fail(AgentError::other("the service cannot be installed from here"));
  return platform.run_elevated(arguments, !per_user);
}

// The data folder is resolved once before dispatch. Each branch whose platform hook is missing
// returns an error naming what is unavailable, rather than calling an empty function.
AgentResult<void> run_cli(const Cli& cli, const RunnerPlatform& platform) {
  const std::filesystem::path dir = resolve_command_data_dir(cli, platform.env);
  auto missing = [](std::string_view what) { return fail(AgentError::other(std::string(what))); };
  return std::visit(
      Overloaded{
          [&](const RunCommand& run) -> AgentResult<void> {
            // Decided before the state is opened: the machine-wide agent keeps
            // its port instead of probing for a free one.
            const bool machine_wide = base::is_agent_system_data_dir(dir);
            if (!platform.serve) return missing("this program cannot serve");
            return platform.serve(dir, run.listen, machine_wide);
          },
          [&](const ServiceInstallCommand& install) -> AgentResult<void> {
            if (!platform.check_service_paths) return missing("this program cannot install services");
            return platform.check_service_paths(ServiceCommand{install}, dir);
          },
          [&](const ServiceUninstallCommand& uninstall) -> AgentResult<void> {
            if (!platform.check_service_paths) return missing("this program cannot remove services");
            return platform.check_service_paths(ServiceCommand{uninstall}, dir);
          },
          [&](const SetupUiCommand& setup_ui) -> AgentResult<void> {
            if (!platform.run_setup_ui) return missing(kSetupPageUnavailable);
            return platform.run_setup_ui(dir, !setup_ui.system, !setup_ui.no_open);
          },
          [&](const ManageCommand& manage) -> AgentResult<void> {
            return print_service_status(dir, !manage.system, !manage.no_open, platform);
          },
          [&](const SetupCommand& setup) -> AgentResult<void> {
            // The service is installed only when it is not reported running; a failed install
            // returns its error and no status is printed. The status step then always tries to
            // open the browser.
            const bool per_user = !setup.system;
            const ServiceState state =
                platform.query_service_state ? platform.query_service_state(per_user) : ServiceState{};
            if (!state.running) {
              if (auto installed = install_service_elevated(dir, per_user, platform); !installed) return installed;
            }
            return print_service_status(dir, per_user, true, platform);
          },
          [&](const PeerCommand&) -> AgentResult<void> { return missing(kPeerCommandsUnavailable); },
          [&](const ServiceRunCommand&) -> AgentResult<void> {
            if (!platform.service_run) return missing("this program cannot run as a service");
            return platform.service_run(dir);
          },
          [&](const auto& client_command) -> AgentResult<void> {
            auto printed = run_client(client_command, dir, platform);
            if (!printed) return std::unexpected(printed.error());
            out_of(platform) << *printed << std::flush;
            return {};
          },
      },
      cli.command);
}

// The full error text goes to err and, when an error file was given, is written there as well.
void report_failure(const AgentError& error, const std::optional<std::filesystem::path>& error_file,
                    std::ostream& err) {
  const std::string text = error.full_text();
  err << "error: " << text << "\n" << std::flush;
  if (error_file) write_error_file(*error_file, text);
}

// When parse_command_line yields an exit status instead of a Cli, that status is returned after
// flushing output. Standard output is flushed before the error line so its text comes first, and
// prepare_signals sees the command before it runs.
int agent_main(std::string_view program_name, std::span<const std::string> args, const RunnerPlatform& platform) {
  auto parsed = parse_command_line(program_name, args, out_of(platform), err_of(platform));
  if (const int* status = std::get_if<int>(&parsed)) {
    out_of(platform).flush();
    return *status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  if (platform.prepare_signals) platform.prepare_signals(cli.command);
  if (auto done = run_cli(cli, platform); !done) {
    out_of(platform).flush();
    report_failure(done.error(), cli.error_file, err_of(platform));
    return 1;
  }
  out_of(platform).flush();
  return 0;
}

}  // namespace morvane::agent

// The agent as a background service on Linux: a systemd unit per user
// ($XDG_CONFIG_HOME/systemd/user, or an XDG autostart entry where no user
// manager runs) or one system-wide (/etc/systemd/system, running as its own
// account), the service mode that such a unit starts, and the elevated re-run
// through pkexec that the setup page and `setup` use for system-wide changes.
//
// Everything that reaches outside the process (unit folders, the account
// database, systemctl, useradd, pkexec) comes through ServiceHost, so tests
// point it at their own folders and at recording stand-ins.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/base/process/env.h"

namespace morvane::agent {

inline constexpr std::string_view kServiceName = "morvane-agent";
inline constexpr std::string_view kDefaultServiceUser = "morvane-agent";

// `service install` as the command line gives it.
struct ServiceInstallCommand {
  bool user = false;
  std::string service_user = std::string(kDefaultServiceUser);
  std::optional<std::filesystem::path> executable;
  // Restart a running service even when its unit is unchanged.
  bool restart = false;
  friend bool operator==(const ServiceInstallCommand&, const ServiceInstallCommand&) = default;
};

// `service uninstall` as the command line gives it.
struct ServiceUninstallCommand {
  bool user = false;
  friend bool operator==(const ServiceUninstallCommand&, const ServiceUninstallCommand&) = default;
};

using ServiceCommand = std::variant<ServiceInstallCommand, ServiceUninstallCommand>;

struct ServiceAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account database: nullopt when no account has that name.
using AccountLookup = std::function<std::optional<ServiceAccount>(const std::string& name)>;

struct ServiceHost {
  std::filesystem::path user_unit_dir;      // $XDG_CONFIG_HOME/systemd/user
  std::filesystem::path autostart_dir;      // $XDG_CONFIG_HOME/autostart
  std::filesystem::path system_unit_dir;    // /etc/systemd/system
  std::filesystem::path system_config_dir;  // /etc/morvane-agent (the system service's secret key)
  std::filesystem::path home;               // HOME of a per-user service
  // Outside programs: a path, or a bare name looked up in `search_path`.
  std::string systemctl = "systemctl";
  std::string useradd = "useradd";
  std::string pkexec = "pkexec";
  std::string search_path;  // PATH's syntax
  AccountLookup lookup_account;
  // Whether this user's systemd manager can be reached; without it a
  // per-user install writes the autostart entry instead.
  std::function<bool()> user_manager_available;
  // Whether this process may change system-wide state (effective uid 0).
  bool privileged = false;
  // The running program, recorded in units and re-run elevated.
  std::function<std::expected<std::filesystem::path, int>()> program_path;
  // How long a stop may take before the install or uninstall gives up: the
  // unit's TimeoutStopSec (after which systemd kills the service) plus the
  // time the kill itself takes.
  std::chrono::milliseconds stop_wait{std::chrono::seconds(40)};
  // Where the one-line reports of install and uninstall go.
  std::ostream* out = nullptr;
};

// The real system, as seen through `env`.
ServiceHost default_service_host(const base::EnvLookup& env = base::process_env());

// `service install` / `service uninstall` with the data folder that the
// command runner resolved: checks the folder (absolute, no "..", not "/" nor
// one level below it, text a unit can carry), then installs or removes. Never
// asks for elevation: a system-wide change without root fails before it
// changes anything.
AgentResult<void> check_service_paths(const ServiceCommand& command, const std::filesystem::path& data_dir,
                                      const ServiceHost& host);
AgentResult<void> check_service_paths(const ServiceCommand& command, const std::filesystem::path& data_dir);

struct ServiceState {
  bool installed = false;
  bool running = false;
};

// The user unit (or the autostart entry) when `per_user`, the system unit
// otherwise. Never fails: anything unreadable reads as not installed.
ServiceState query_service_state(bool per_user, const ServiceHost& host);
ServiceState query_service_state(bool per_user);

// Runs this program again with `arguments` followed by `--error-file` and a
// file in a private folder, and turns its failure into an error. System-wide
// changes (`system_scope`) go through pkexec unless this process is root
// already; per-user changes run directly as the calling user.
AgentResult<void> run_elevated(std::span<const std::string> arguments, bool system_scope, const ServiceHost& host);
AgentResult<void> run_elevated(std::span<const std::string> arguments, bool system_scope);

// `--data-dir DIR service install|uninstall [--user] [--restart]` through
// run_elevated; `--restart` comes with every install.
AgentResult<void> run_service_command(bool install, bool user, const std::filesystem::path& data_dir,
                                      const ServiceHost& host);

// Writes a failure's message to the file named by --error-file, never
// through a symbolic link (an elevated copy writes into its caller's folder).
// Failures are ignored: the exit status still tells that the command failed.
void write_error_file(const std::filesystem::path& path, std::string_view message) noexcept;

// `__service-run`: the serve sequence under systemd. Announces READY=1 on
// NOTIFY_SOCKET (when set) once the state is open, takes SIGTERM as the stop
// and returns when the agent has stopped; a failure is returned (and logged
// as the event "service_run_failed") so the process exits non-zero. Without
// NOTIFY_SOCKET it runs all the same: the autostart entry starts it this way.
// main calls block_stop_signals (serve.h) before any thread starts, so a stop
// that arrives during start-up waits for this function instead of killing
// the process. A data folder that the system install left 0750 with this
// process's group keeps that access, and management-ui.json is then 0640.
AgentResult<void> dispatch_service(const std::filesystem::path& data_dir);

}  // namespace morvane::agent

/*
 * Installs, removes and queries the agent's service, either as a system-wide systemd unit run by a
 * dedicated account or as a per-user unit, with an XDG autostart entry used instead when no user
 * manager can be reached. check_service_paths is the entry point: it normalises the data folder
 * and the executable path, then hands off to uninstall, install_system or install_user. Every
 * outside effect goes through a ServiceHost, and default_service_host fills its folders, privilege
 * flag, account lookup and manager probe from the environment. Tools run through run_tool and
 * run_systemctl, which turn a timeout or non-zero exit into an error only when the check flag is
 * set; the state readers leave it off and read the output themselves.
 */
#include "morvane/agent/program/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <regex>

#include <fmt/format.h>

#include "morvane/agent/program/service_units.h"
#include "morvane/agent/program/serve.h"
#include "morvane/base/crypto/secret_protection.h"
#include "morvane/base/files/data_dirs.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/process/process.h"
#include "program/service_commands.h"

namespace morvane::agent {

namespace fs = std::filesystem;

namespace {

// Both names are joined to the chosen scope's unit or autostart folder, and kUnitFile is also the
// unit name given to every systemctl call.
constexpr std::string_view kUnitFile = "morvane-agent.service";
constexpr std::string_view kAutostartFile = "morvane-agent.desktop";
// The system's own safe search path: a root process never takes its tools
// from folders a user may have put first in PATH.
constexpr std::string_view kSystemSearchPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Keeps the errno as an io error and wraps it with the step that failed, such as "create the
// folder /etc/x".
AgentError io_error(int err, std::string what) { return AgentError::io(err).wrap(std::move(what)); }

// Absolute, recordable text; `.` components and repeated or trailing
// separators are dropped, `..` is refused.
AgentResult<fs::path> checked_path(const fs::path& path, std::string_view label, bool tab_allowed) {
  const std::string& text = path.native();
  // The leading '/' is tested before anything else, so an empty path fails here as well.
  if (text.empty() || text.front() != '/') {
    return fail(AgentError::other(fmt::format("{} must be an absolute path: {}", label, text)));
  }
  if (auto ok = check_unit_path(text, label, tab_allowed); !ok) return fail(ok.error());
  // Rebuilt name by name from "/": iterating the relative path yields each name once however many
  // separators lie between, and a trailing separator yields an empty part, so "/var//lib/./agent/"
  // becomes "/var/lib/agent".
  fs::path normal = "/";
  for (const auto& part : path.relative_path()) {
    // A '..' anywhere fails the whole path instead of being folded into its parent.
    if (part == "..") {
      return fail(AgentError::other(fmt::format("{} must not contain '.' or '..' components", label)));
    }
    if (part.empty() || part == ".") continue;
    normal /= part;
  }
  return normal;
}

AgentResult<fs::path> checked_data_dir(const fs::path& data_dir) {
  auto normal = checked_path(data_dir, "service data directory", true);
  if (!normal) return normal;
  // Counts the non-empty names of the normalised path: "/" has depth 0 and "/srv" depth 1, so both
  // are refused, while "/srv/agent" has depth 2 and passes.
  std::size_t depth = 0;
  for (const auto& part : normal->relative_path()) depth += part.empty() ? 0 : 1;
  if (depth < 2) {
    return fail(AgentError::other(fmt::format(
        "service data directory must not be a filesystem root or top-level directory: {}", data_dir.native())));
  }
  // WorkingDirectory= takes its value verbatim: trailing white space would be
  // cut and a trailing backslash would continue the line.
  const char last = normal->native().back();
  // The character tested is the end of the normalised path, so "/srv/agent/" passes because its
  // trailing '/' was already dropped.
  if (last == ' ' || last == '\t' || last == '\\') {
    return fail(AgentError::other(fmt::format(
        "service data directory must not end with white space or a backslash: {}", data_dir.native())));
  }
  return normal;
}

AgentResult<void> check_service_user(const std::string& name) {
  // What both useradd and systemd's User= accept, whatever the local policy.
  static const std::regex pattern("[a-z_][a-z0-9_-]{0,31}");
  // regex_match needs the whole name to match: "morvane" passes, "Agent" fails on the capital,
  // "1agent" on its first character, and a 33-character name is one too long. The static pattern
  // is compiled once, on first use.
  if (!std::regex_match(name, pattern)) {
    return fail(AgentError::other(fmt::format(
        "service user must be 1 to 32 lower-case letters, digits, '_' or '-', starting with a letter or '_': {}",
        name)));
  }
  return {};
}

// Any failure to open or read the folder counts as not empty, which makes prepare_folder refuse
// rather than take the folder over.
bool directory_is_empty(int dir_fd) {
  // Opening "." through the caller's descriptor gives fdopendir a second descriptor of its own, so
  // closedir below leaves the caller's open.
  const int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Makes `dir` (parents with ordinary modes) and, for the system service,
// gives it to the account with `mode`. A folder that already holds files of
// another account is refused rather than handed over: the data folder may be
// any path, and giving away someone's folder would be worse than a clear
// message.
AgentResult<void> prepare_folder(const fs::path& dir, mode_t mode, const std::optional<ServiceAccount>& account,
                                 bool take_over_existing, std::string_view label) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(io_error(ec.value(), fmt::format("create the {} {}", label, dir.native())));
  // mkdir makes the last folder itself so that `created` tells whether this call made it; an
  // existing folder (EEXIST) goes on to the checks, and any other error stops here.
  const bool created = ::mkdir(dir.c_str(), mode) == 0;
  if (!created && errno != EEXIST) return fail(io_error(errno, fmt::format("create the {} {}", label, dir.native())));
  // Without an account, as for the per-user install, the folder is left with its owner and mode as
  // made.
  if (!account) return {};
  // O_NOFOLLOW and O_DIRECTORY make a symbolic link fail with ELOOP and a non-directory with
  // ENOTDIR, both reported as not a directory. fstat, fchown and fchmod below all act on this
  // descriptor, so they touch the very folder that was opened.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return fail(AgentError::other(
          fmt::format("the {} {} is not a directory (links are not followed)", label, dir.native())));
    }
    return fail(io_error(err, fmt::format("open the {} {}", label, dir.native())));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(errno, fmt::format("read the {} {}", label, dir.native())));
  // Refused only when all four hold: another uid owns it, this call did not make it, take-over is
  // not allowed, and it is not empty. An empty folder of root's, or one the account already owns,
  // is taken without complaint.
  if (st.st_uid != account->uid && !created && !take_over_existing && !directory_is_empty(fd.get())) {
    return fail(AgentError::other(fmt::format(
        "the {} {} belongs to another account and is not empty; give it to the service account first "
        "(chown -R) or choose another folder",
        label, dir.native())));
  }
  // Owner and mode are set even on a folder the account already had, so a wider existing mode is
  // brought down to `mode`.
  if (::fchown(fd.get(), account->uid, account->gid) != 0 || ::fchmod(fd.get(), mode) != 0) {
    return fail(io_error(errno, fmt::format("give the {} {} to the service account", label, dir.native())));
  }
  return {};
}

// /etc/morvane-agent and its key, when one exists, for the service account.
AgentResult<void> prepare_config_dir(const fs::path& dir, const ServiceAccount& account) {
  // The configuration folder is always taken over, whoever owns it and whatever it holds, with
  // mode 0700.
  if (auto ok = prepare_folder(dir, 0700, account, true, "configuration folder"); !ok) return ok;
  const fs::path key = dir / "secret.key";
  // O_NOFOLLOW keeps a link named secret.key from being opened, and O_NONBLOCK keeps the open from
  // waiting on a FIFO, which the S_ISREG test then refuses. A missing key is not an error: only
  // the folder is prepared.
  base::UniqueFd fd(::open(key.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return fail(io_error(errno, fmt::format("open the secret key {}", key.native())));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(AgentError::other(fmt::format("the secret key {} is not a regular file", key.native())));
  }
  // The key ends up readable and writable by the service account alone.
  if (::fchown(fd.get(), account.uid, account.gid) != 0 || ::fchmod(fd.get(), 0600) != 0) {
    return fail(io_error(errno, fmt::format("give the secret key {} to the service account", key.native())));
  }
  return {};
}

// Any read failure becomes nullopt, which put_unit compares as a changed unit.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  return *text;
}

AgentResult<void> write_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(io_error(ec.value(), fmt::format("create the folder {}", path.parent_path().native())));
  // Unit files and autostart entries are both written with mode 0644 through
  // base::atomic_write_file, after their parent folders are made.
  if (auto ok = base::atomic_write_file(path, text, 0644); !ok) return fail(AgentError::other(ok.error()));
  return {};
}

AgentResult<void> remove_file(const fs::path& path) {
  // A file that is already gone counts as removed, so callers may remove whether or not the file
  // exists.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(io_error(errno, fmt::format("remove {}", path.native())));
  }
  return {};
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  // lstat, so a dangling symbolic link still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

// Messages go to std::cout when the host names no stream.
std::ostream& out_of(const ServiceHost& host) { return host.out != nullptr ? *host.out : std::cout; }

// Judged by host.privileged, which default_service_host sets from the effective uid; `what` begins
// the message, as in "installing the system-wide service needs root".
AgentResult<void> require_root(const ServiceHost& host, std::string_view what) {
  if (host.privileged) return {};
  return fail(AgentError::other(fmt::format(
      "{} the system-wide service needs root: run the command with sudo, or add --user for your own agent", what)));
}

struct Scope {
  bool user = false;
  fs::path unit_path;
};

// For the system scope this gives "/etc/systemd/system/morvane-agent.service" under the default
// host.
Scope scope_of(bool user, const ServiceHost& host) {
  return {user, (user ? host.user_unit_dir : host.system_unit_dir) / kUnitFile};
}

// No time limit and the check flag at its default; only success or the error is kept, not the
// tool's output.
AgentResult<void> systemctl(const ServiceHost& host, const Scope& scope, std::vector<std::string> words) {
  auto run = run_systemctl(host, scope.user, std::move(words), std::nullopt);
  if (!run) return fail(run.error());
  return {};
}

AgentResult<void> install_system(const ServiceInstallCommand& command, const fs::path& data_dir,
                                 const fs::path& executable, const ServiceHost& host);
AgentResult<void> install_user(const ServiceInstallCommand& command, const fs::path& data_dir,
                               const fs::path& executable, const ServiceHost& host);

// Stops a running service, writes the unit when it changed and starts it. An
// unchanged unit whose service runs is left running unless a restart is
// asked for.
AgentResult<void> put_unit(const Scope& scope, const std::string& text, bool restart, const ServiceHost& host) {
  // The state is read first because a running service is stopped before its unit file is replaced.
  auto active = service_active_state(host, scope.user);
  if (!active) return fail(active.error());
  const bool running = !is_stopped_state(*active);
  // A missing or unreadable unit gives nullopt, which never equals the text, so it is written.
  const bool unchanged = read_text(scope.unit_path) == text;
  // The no-change case still re-enables the unit, without touching the running service.
  if (unchanged && running && !restart) return systemctl(host, scope, {"enable", std::string(kUnitFile)});
  if (running) {
    if (auto stopped = stop_running_service(host, scope.user); !stopped) return stopped;
  }
  if (auto written = write_text(scope.unit_path, text); !written) return written;
  // daemon-reload makes systemd load the new file before enable and start act on it. An unchanged
  // unit that was not running also comes this way and is rewritten with the same text before
  // starting.
  if (auto ok = systemctl(host, scope, {"daemon-reload"}); !ok) return ok;
  if (auto ok = systemctl(host, scope, {"enable", std::string(kUnitFile)}); !ok) return ok;
  return systemctl(host, scope, {"start", std::string(kUnitFile)});
}

AgentResult<void> install_system(const ServiceInstallCommand& command, const fs::path& data_dir,
                                 const fs::path& executable, const ServiceHost& host) {
  // The name is checked before the root test, so a bad name is reported even without sudo.
  if (auto ok = check_service_user(command.service_user); !ok) return ok;
  if (auto ok = require_root(host, "installing"); !ok) return ok;
  // A missing account is made by useradd as a system account with its own group, no home folder
  // created, the data folder as home and a nologin shell; "--" ends the options. It is looked up
  // again afterwards to get its uid and gid.
  auto account = host.lookup_account(command.service_user);
  if (!account) {
    auto made = run_tool(host, host.useradd,
                         {"--system", "--user-group", "--no-create-home", "--home-dir", data_dir.native(), "--shell",
                          "/usr/sbin/nologin", "--", command.service_user},
                         std::nullopt);
    if (!made) return fail(made.error());
    if (made->exit_code != 0) {
      return fail(tool_failure(fmt::format("create the service account {}", command.service_user), *made));
    }
    account = host.lookup_account(command.service_user);
    if (!account) {
      return fail(AgentError::other(
          fmt::format("the service account {} does not exist after it was created", command.service_user)));
    }
  }
  // The data folder gets mode 0750 and is not taken over when it holds another account's files;
  // the configuration folder is then handed over unconditionally.
  if (auto ok = prepare_folder(data_dir, 0750, account, false, "service data directory"); !ok) return ok;
  if (auto ok = prepare_config_dir(host.system_config_dir, *account); !ok) return ok;
  const Scope scope = scope_of(false, host);
  // The system unit uses the data folder as both data folder and home, and names the account.
  const std::string unit =
      render_service_unit({.executable = executable, .data_dir = data_dir, .home = data_dir,
                           .account = command.service_user});
  if (auto ok = put_unit(scope, unit, command.restart, host); !ok) return ok;
  out_of(host) << "installed and started systemd service " << kServiceName << "\n";
  return {};
}

AgentResult<void> install_user(const ServiceInstallCommand& command, const fs::path& data_dir,
                               const fs::path& executable, const ServiceHost& host) {
  // The per-user data folder gets mode 0700 and keeps the owner that made it.
  if (auto ok = prepare_folder(data_dir, 0700, std::nullopt, false, "service data directory"); !ok) return ok;
  const UnitInputs inputs{.executable = executable, .data_dir = data_dir, .home = host.home, .account = {}};
  const fs::path autostart = host.autostart_dir / kAutostartFile;
  // Without a reachable user manager only an autostart entry is written: nothing starts now and no
  // unit file is written.
  if (!host.user_manager_available()) {
    if (auto ok = write_text(autostart, render_autostart_entry(inputs)); !ok) return ok;
    out_of(host) << "installed XDG autostart entry " << kServiceName
                 << "; the agent starts at your next login (or now with: morvane-agent run)\n";
    return {};
  }
  const Scope scope = scope_of(true, host);
  if (auto ok = put_unit(scope, render_service_unit(inputs), command.restart, host); !ok) return ok;
  // An entry left from a login without systemd would start a second agent.
  if (auto ok = remove_file(autostart); !ok) return ok;
  out_of(host) << "installed and started systemd user service " << kServiceName << "\n";
  return {};
}

AgentResult<void> uninstall(bool user, const ServiceHost& host) {
  const Scope scope = scope_of(user, host);
  const fs::path autostart = host.autostart_dir / kAutostartFile;
  // Both files are looked up before the root test; the autostart entry only counts for the user
  // scope.
  const bool has_unit = file_exists(scope.unit_path);
  const bool has_autostart = user && file_exists(autostart);
  if (!user) {
    if (auto ok = require_root(host, "removing"); !ok) return ok;
  }
  // With neither file present uninstall fails instead of reporting success.
  if (!has_unit && !has_autostart) {
    return fail(AgentError::other(fmt::format("the {} {} is not installed",
                                              user ? "user service" : "systemd service", kServiceName)));
  }
  if (has_unit) {
    // The system manager is taken as present; for a user unit with no reachable user manager the
    // file is only deleted, with no stop or disable.
    const bool manager = !user || host.user_manager_available();
    if (manager) {
      // Order: stop, disable, delete the file, then daemon-reload so systemd drops the unit it had
      // loaded.
      if (auto ok = wait_for_service_stop(host, user); !ok) return ok;
      if (auto ok = systemctl(host, scope, {"disable", std::string(kUnitFile)}); !ok) return ok;
    }
    if (auto ok = remove_file(scope.unit_path); !ok) return ok;
    if (manager) {
      if (auto ok = systemctl(host, scope, {"daemon-reload"}); !ok) return ok;
    }
  }
  if (has_autostart) {
    if (auto ok = remove_file(autostart); !ok) return ok;
  }
  // The data folder, the configuration folder and the service account are left in place.
  out_of(host) << "uninstalled service; retained agent data\n";
  return {};
}

}  // namespace

// An empty answer also counts as stopped.
bool is_stopped_state(std::string_view active_state) {
  return active_state == "inactive" || active_state == "failed" || active_state.empty();
}

AgentResult<ToolRun> run_tool(const ServiceHost& host, const std::string& program, std::vector<std::string> words,
                              std::optional<std::chrono::milliseconds> time_limit) {
  std::string resolved = program;
  // A bare name is searched on host.search_path, and a failed search keeps its errno; a name
  // holding any '/' is run as given.
  if (program.find('/') == std::string::npos) {
    auto found = base::find_program(program, host.search_path);
    if (!found) return fail(io_error(found.error(), "run " + program));
    resolved = *found;
  }
  base::RunControl control;
  if (time_limit) control.time_limit = *time_limit;
  auto run = base::run_process({resolved, std::move(words)}, std::nullopt, control);
  if (!run) return fail(io_error(run.error().code, "run " + program));
  // A non-zero exit is not an error here: the result carries the timeout flag, exit code, both
  // outputs and the name as the caller gave it.
  return ToolRun{run->end == base::ProcessEnd::TimedOut, run->exit_code, std::move(run->out), std::move(run->err),
                 program};
}

AgentError tool_failure(std::string what, const ToolRun& run) {
  std::string detail = run.err;
  // Only the first line of stderr is kept; with empty stderr the detail becomes e.g. "systemctl
  // exited with status 5", wrapped by `what`.
  if (const auto nl = detail.find('\n'); nl != std::string::npos) detail.resize(nl);
  if (detail.empty()) detail = fmt::format("{} exited with status {}", run.program, run.exit_code);
  return AgentError::other(std::move(detail)).wrap(std::move(what));
}

AgentResult<ToolRun> run_systemctl(const ServiceHost& host, bool user, std::vector<std::string> words,
                                   std::optional<std::chrono::milliseconds> time_limit, bool check) {
  std::vector<std::string> argv;
  if (user) argv.push_back("--user");
  for (auto& w : words) argv.push_back(std::move(w));
  // Built before argv is moved away, it names the command in errors, e.g. "systemctl --user stop
  // morvane-agent.service".
  std::string shown = fmt::format("systemctl {}", fmt::join(argv, " "));
  auto run = run_tool(host, host.systemctl, std::move(argv), time_limit);
  if (!run) return run;
  // With check set, a timeout or non-zero exit becomes an error; without it the caller reads the
  // ToolRun itself.
  if (check && (run->timed_out || run->exit_code != 0)) return fail(tool_failure(shown, *run));
  return run;
}

AgentResult<std::string> service_active_state(const ServiceHost& host, bool user) {
  // is-active exits non-zero for every state but "active"; its output is the answer.
  auto run = run_systemctl(host, user, {"is-active", std::string(kUnitFile)}, std::chrono::seconds(30), false);
  if (!run) return fail(run.error());
  std::string state = run->out;
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  return state;
}

AgentResult<void> wait_for_service_stop(const ServiceHost& host, bool user) {
  auto state = service_active_state(host, user);
  if (!state) return fail(state.error());
  // A stopped, failed or empty state returns at once without running a stop.
  if (is_stopped_state(*state)) return {};
  return stop_running_service(host, user);
}

AgentResult<void> stop_running_service(const ServiceHost& host, bool user) {
  // Built once so a systemctl that outlived host.stop_wait and a service still running afterwards
  // give the same message.
  const AgentError late = AgentError::other(fmt::format("the '{}' service did not stop within {} seconds",
                                                        kServiceName, kServiceStopTimeout.count()));
  // systemctl stop waits for the stop job, which systemd ends by killing the
  // service after TimeoutStopSec; a failed stop is judged by the state after.
  auto stop = run_systemctl(host, user, {"stop", std::string(kUnitFile)}, host.stop_wait, false);
  if (!stop) return fail(stop.error());
  if (stop->timed_out) return fail(late);
  auto state = service_active_state(host, user);
  if (!state) return fail(state.error());
  // The state read after the stop decides, not the exit code of systemctl stop.
  if (!is_stopped_state(*state)) return fail(late);
  return {};
}

ServiceHost default_service_host(const base::EnvLookup& env) {
  ServiceHost host;
  const fs::path config = base::xdg_config_home(env);
  host.user_unit_dir = config / "systemd" / "user";
  host.autostart_dir = config / "autostart";
  host.system_unit_dir = "/etc/systemd/system";
  host.system_config_dir = base::secret_key_path(base::AgentScope::System, env).parent_path();
  host.home = base::home_dir(env);
  host.privileged = ::geteuid() == 0;
  const auto path = env("PATH");
  // Root, or an unset PATH, searches kSystemSearchPath; otherwise the caller's PATH is used.
  host.search_path = host.privileged || !path ? std::string(kSystemSearchPath) : *path;
  host.lookup_account = [](const std::string& name) -> std::optional<ServiceAccount> {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // Any lookup error or unknown name gives nullopt; only the uid and gid are kept.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    return ServiceAccount{found->pw_uid, found->pw_gid};
  };
  // XDG_RUNTIME_DIR is read once here and captured by value, while the probe rechecks the
  // filesystem on every call.
  const auto runtime = env("XDG_RUNTIME_DIR");
  host.user_manager_available = [runtime] {
    struct stat st {};
    // Available only when /run/systemd/system is a directory, the runtime folder is set and
    // absolute, and its systemd/private entry is a socket.
    if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!runtime || runtime->empty() || runtime->front() != '/') return false;
    const fs::path socket = fs::path(*runtime) / "systemd" / "private";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  };
  host.program_path = []() -> std::expected<fs::path, int> {
    std::error_code ec;
    // /proc/self/exe names the running program; a failed read returns its error value.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.value());
    return self;
  };
  host.out = &std::cout;
  return host;
}

AgentResult<void> check_service_paths(const ServiceCommand& command, const fs::path& data_dir,
                                      const ServiceHost& host) {
  // The data folder is checked even for an uninstall, which then does not use it.
  auto dir = checked_data_dir(data_dir);
  if (!dir) return fail(dir.error());
  if (const auto* remove = std::get_if<ServiceUninstallCommand>(&command)) return uninstall(remove->user, host);
  const auto& install = std::get<ServiceInstallCommand>(command);
  fs::path program;
  if (install.executable) {
    program = *install.executable;
  } else {
    auto self = host.program_path();
    if (!self) return fail(io_error(self.error(), "find the path of the running program"));
    program = *self;
  }
  // systemd takes no control character at all in the program's name.
  auto executable = checked_path(program, "agent executable", false);
  if (!executable) return fail(executable.error());
  // Nor quotes or backslashes, however escaped.
  if (executable->native().find_first_of("\"'\\") != std::string::npos) {
    return fail(AgentError::other(fmt::format(
        "agent executable must not contain quotes or backslashes, which systemd refuses in a program path: {}",
        program.native())));
  }
  // A per-user install needs no root and no account; the system install needs both.
  return install.user ? install_user(install, *dir, *executable, host)
                      : install_system(install, *dir, *executable, host);
}

AgentResult<void> check_service_paths(const ServiceCommand& command, const fs::path& data_dir) {
  return check_service_paths(command, data_dir, default_service_host());
}

ServiceState query_service_state(bool per_user, const ServiceHost& host) {
  // Without a user manager, installed means the autostart entry exists, and running stays false
  // since nothing can be asked.
  if (per_user && !host.user_manager_available()) {
    return {file_exists(host.autostart_dir / kAutostartFile), false};
  }
  auto run = run_systemctl(host, per_user, {"show", "--property=LoadState,ActiveState", std::string(kUnitFile)},
                           std::chrono::seconds(30), true);
  // A failed run, a timeout or a non-zero exit gives a value-initialised ServiceState.
  if (!run) return {};
  ServiceState state;
  std::string_view rest = run->out;
  // Splits the output at each '\n'; a last line without one is still read.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line == "LoadState=loaded") state.installed = true;
    if (line == "ActiveState=active" || line == "ActiveState=reloading") state.running = true;
  }
  // Running only counts for a loaded unit: LoadState=not-found with ActiveState=active gives both
  // false.
  state.running = state.running && state.installed;
  return state;
}

ServiceState query_service_state(bool per_user) { return query_service_state(per_user, default_service_host()); }

}  // namespace morvane::agent

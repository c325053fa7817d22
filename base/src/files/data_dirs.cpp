/*
 * Works out where program data and configuration live, following the XDG base-directory variables
 * and falling back to the home folder. The environment is read only through the EnvLookup callable
 * passed in, so callers and tests can supply their own variables. For the agent, the data folder
 * comes from the first of these that applies: a command-line path, the fixed system folder in
 * system scope, MORVANE_AGENT_DATA_DIR, and then a subfolder of the XDG data home. same_data_dir
 * first compares two paths by text and then by device and inode.
 */
#include "morvane/base/files/data_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace morvane::base {

namespace {

// Gives the variable only when it is set, non-empty and absolute. A relative value such as "foo"
// gives nullopt, so the caller moves on to its fallback.
std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> passwd_home() {
  // sysconf answers -1 when the system sets no limit, and a 16384-byte buffer is used in that
  // case.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r can return 0 with a null result when no entry exists, so both conditions are
  // checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
  // A home directory from the password database is refused if it is not absolute, just as a
  // relative HOME is.
  if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(pw.pw_dir);
}

std::optional<std::filesystem::path> override_dir(const std::optional<std::filesystem::path>& cli, const EnvLookup& env,
                                                  std::string_view var) {
  // A non-empty command-line value wins. Unlike absolute_var, a relative environment value is
  // accepted here unchanged.
  if (cli && !cli->empty()) return *cli;
  if (auto v = env(var); v && !v->empty()) return std::filesystem::path(*v);
  return std::nullopt;
}

}  // namespace

std::filesystem::path home_dir(const EnvLookup& env) {
  if (auto home = absolute_var(env, "HOME")) return *home;
  if (auto home = passwd_home()) return *home;
  // With no usable source, the current directory is the last resort, so the result is never empty.
  return ".";
}

std::filesystem::path xdg_data_home(const EnvLookup& env) {
  if (auto dir = absolute_var(env, "XDG_DATA_HOME")) return *dir;
  // An unset or relative XDG_DATA_HOME gives, for example, "/home/u/.local/share".
  return home_dir(env) / ".local" / "share";
}

std::filesystem::path xdg_config_home(const EnvLookup& env) {
  if (auto dir = absolute_var(env, "XDG_CONFIG_HOME")) return *dir;
  return home_dir(env) / ".config";
}

std::filesystem::path agent_user_data_dir(const EnvLookup& env) { return xdg_data_home(env) / "morvane-agent"; }

std::filesystem::path agent_system_data_dir() { return "/var/lib/morvane-agent"; }

std::filesystem::path desktop_data_dir_default(const EnvLookup& env) { return xdg_data_home(env) / "morvane"; }

std::filesystem::path resolve_agent_data_dir(const std::optional<std::filesystem::path>& cli_data_dir, AgentScope scope,
                                             const EnvLookup& env) {
  // A command-line path wins in both scopes. Only user scope then consults MORVANE_AGENT_DATA_DIR,
  // so system scope ignores that variable.
  if (cli_data_dir && !cli_data_dir->empty()) return *cli_data_dir;
  if (scope == AgentScope::System) return agent_system_data_dir();
  if (auto o = override_dir(std::nullopt, env, "MORVANE_AGENT_DATA_DIR")) return *o;
  return agent_user_data_dir(env);
}

namespace {

// The path's parts without empty ("a//b", "a/") and "." parts; ".." is kept,
// since only the file system knows where it leads.
std::vector<std::string> path_parts(const std::filesystem::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

// "/var/lib/x/" and "/var//lib/./x" give the same parts and match without touching the disk.
// Otherwise both paths are stat'ed, so a symlink or ".." that reaches the same folder also
// matches. Any path that cannot be stat'ed, such as one that does not exist yet, gives false.
bool same_data_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.is_absolute() == b.is_absolute() && path_parts(a) == path_parts(b)) return true;
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_agent_system_data_dir(const std::filesystem::path& dir) { return same_data_dir(dir, agent_system_data_dir()); }

std::filesystem::path resolve_desktop_data_dir(const std::optional<std::filesystem::path>& cli_data_dir,
                                               const EnvLookup& env) {
  if (cli_data_dir && !cli_data_dir->empty()) return *cli_data_dir;
  return desktop_data_dir_default(env);
}

}  // namespace morvane::base

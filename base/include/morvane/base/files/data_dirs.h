// Where the two programs keep their data, decided in one place.
//
//   agent, per user     $XDG_DATA_HOME/morvane-agent  (default ~/.local/share/morvane-agent)
//   agent, system-wide  /var/lib/morvane-agent
//   desktop             $XDG_DATA_HOME/morvane        (default ~/.local/share/morvane)
//
// XDG_DATA_HOME counts only when it is set and absolute (a relative or empty
// value is ignored, as the base-directory rules require). The home folder is
// HOME when it is set and absolute; otherwise the home folder that the user
// database gives for the real user id (a service started without HOME still
// finds its user's folder); when neither is known, "." as a last resort, so
// the answer is always a path and never a crash.
//
// Overrides, strongest first: the --data-dir option, then, for the agent,
// MORVANE_AGENT_DATA_DIR. An override is taken as given when it is not empty.
// MORVANE_DATA_DIR never moves the desktop's data folder: it fixes only the
// folder of the desktop's library, which the library store decides. MORVANE_AGENT_DATA_DIR moves only a
// user's agent: a command addressing the machine-wide agent ignores it, so one
// user's variable never redirects the system service.
#pragma once

#include <filesystem>
#include <optional>

#include "morvane/base/process/env.h"

namespace morvane::base {

// The user's home folder by the rules above.
std::filesystem::path home_dir(const EnvLookup& env = process_env());
// $XDG_DATA_HOME or ~/.local/share.
std::filesystem::path xdg_data_home(const EnvLookup& env = process_env());
// $XDG_CONFIG_HOME or ~/.config (same absolute-only rule).
std::filesystem::path xdg_config_home(const EnvLookup& env = process_env());

std::filesystem::path agent_user_data_dir(const EnvLookup& env = process_env());
std::filesystem::path agent_system_data_dir();
std::filesystem::path desktop_data_dir_default(const EnvLookup& env = process_env());

enum class AgentScope { User, System };

// The agent's data folder: --data-dir; else for the system scope the
// machine-wide folder; else MORVANE_AGENT_DATA_DIR; else the user's folder.
std::filesystem::path resolve_agent_data_dir(const std::optional<std::filesystem::path>& cli_data_dir, AgentScope scope,
                                             const EnvLookup& env = process_env());

// Whether two data-folder paths name the same folder: equal component by
// component (a trailing "/", a doubled "/" or a "." do not count), or both
// existing with the same device and inode (a link or "..").
bool same_data_dir(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether a data folder is the machine-wide agent's (same_data_dir).
bool is_agent_system_data_dir(const std::filesystem::path& dir);

// The desktop's data folder: --data-dir, else the default.
std::filesystem::path resolve_desktop_data_dir(const std::optional<std::filesystem::path>& cli_data_dir,
                                               const EnvLookup& env = process_env());

}  // namespace morvane::base
